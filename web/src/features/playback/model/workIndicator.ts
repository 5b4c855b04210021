// The work indicator shows only the newest work item, and only once it has lasted 120 ms, so a
// quick load never flashes it.

export interface WorkState {
  id: number;
  label: string;
  visible: boolean;
  /** Shown and not yet hidden. */
  running: boolean;
}

export const SHOW_DELAY_MS = 120;
export const FADE_MS = 150;

export class WorkIndicator {
  private next = 1;
  private state: WorkState | null = null;
  private readonly listeners = new Set<() => void>();

  getState = (): WorkState | null => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(state: WorkState | null): void {
    this.state = state;
    for (const listener of [...this.listeners]) listener();
  }

  show = (label: string): number => {
    const id = this.next++;
    this.set({ id, label, visible: false, running: true });
    setTimeout(() => {
      if (this.state?.id === id && this.state.running) this.set({ ...this.state, visible: true });
    }, SHOW_DELAY_MS);
    return id;
  };

  hide = (id: number): void => {
    if (this.state?.id !== id) return;
    this.set({ ...this.state, visible: false, running: false });
    setTimeout(() => {
      if (this.state?.id === id) this.set(null);
    }, FADE_MS);
  };
}
