import { ConfirmationProvider } from '../components/ui/ConfirmationProvider';
import { I18nProvider } from '../i18n/I18nProvider';
import { App } from './App';
import { AppErrorBoundary } from './AppErrorBoundary';

// The error screen outermost, so it still shows when the language or confirmation layer fails.
export function AppRoot() {
  return (
    <AppErrorBoundary>
      <I18nProvider>
        <ConfirmationProvider>
          <App />
        </ConfirmationProvider>
      </I18nProvider>
    </AppErrorBoundary>
  );
}
