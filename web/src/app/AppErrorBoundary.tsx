import { Component, type ErrorInfo, type ReactNode } from 'react';
import { hasProjectBackup, restoreProjectBackup } from '../persistence';

interface State {
  failed: boolean;
  error: unknown;
}

function describe(error: unknown): string {
  if (error instanceof Error) return error.message;
  try {
    return typeof error === 'string' ? error : (JSON.stringify(error) ?? String(error));
  } catch {
    return String(error);
  }
}

// Sits outside the language provider on purpose: it must render even when that provider fails.
interface Props {
  children: ReactNode;
  reload?: () => void;
}

export class AppErrorBoundary extends Component<Props, State> {
  state: State = { failed: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { failed: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('view tree failed', error, info.componentStack);
  }

  private reload = () => (this.props.reload ?? (() => window.location.reload()))();

  private restore = () => {
    if (restoreProjectBackup()) this.reload();
  };

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="error-screen">
        <h1>Что-то сломалось</h1>
        <pre className="error-screen-message">{describe(this.state.error)}</pre>
        <p>
          Сохранённый проект не удалён. Попробуйте обычную перезагрузку или восстановите предыдущую автоматически сохранённую
          версию.
        </p>
        <div className="error-screen-actions">
          <button type="button" onClick={this.reload}>
            Перезагрузить
          </button>
          {hasProjectBackup() ? (
            <button type="button" onClick={this.restore}>
              Восстановить предыдущую версию
            </button>
          ) : null}
        </div>
      </main>
    );
  }
}
