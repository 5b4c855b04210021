import { App } from './App';
import { I18nProvider } from './i18n/I18nProvider';
import { AppErrorBoundary } from './ui/AppErrorBoundary';
import { ConfirmationProvider } from './ui/ConfirmationProvider';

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
