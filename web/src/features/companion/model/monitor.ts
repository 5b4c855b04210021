// The editor frame's watch over the companion: while it is enabled, one launch at the start and a
// status request every second after the previous answer; it notices when the companion comes
// back or restarts, so presets are sent to it again.

import { errorText } from '../api/bridge';
import type { AbHostResponse, CompanionState, MixloftHostClient } from './types';

export const STATUS_INTERVAL_MS = 1000;

export interface CompanionMonitorOptions {
  client: MixloftHostClient;
  /** The companion came back or restarted: what was prepared there is gone. */
  onRecovery?: () => void;
  log?: (message: string) => void;
}

export class CompanionMonitor {
  private state: CompanionState = { status: null, launching: false, recovery: 0 };
  private readonly listeners = new Set<() => void>();
  // Each start begins a run; answers of an older run are dropped.
  private run = 0;
  private active = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private seenFirst = false;
  private lastReady = false;
  private lastInstanceId = '';

  constructor(private readonly o: CompanionMonitorOptions) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): CompanionState => this.state;

  private set(patch: Partial<CompanionState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private log(message: string): void {
    (this.o.log ?? ((m: string) => console.error(m)))(`[Mixloft] ${message}`);
  }

  /** Runs while the companion is enabled in the desktop shell; false stops it. */
  setEnabled(enabled: boolean): void {
    if (enabled === this.active) return;
    this.active = enabled;
    const run = ++this.run;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.seenFirst = false;
    this.lastReady = false;
    this.lastInstanceId = '';
    if (!enabled) {
      this.set({ status: null, launching: false });
      return;
    }
    this.launch(run, (error) => this.log(errorText(error)));
    void this.poll(run);
  }

  /** Starts the companion again unless a launch is already running; a failure goes to `onProblem`. */
  reconnect(onProblem: (text: string) => void): void {
    if (this.state.launching) return;
    this.launch(this.run, (error) => onProblem(errorText(error)));
  }

  /** A bank command's reply is the companion's newest status. */
  applyReply(status: AbHostResponse): void {
    if (this.active) this.set({ status });
  }

  private launch(run: number, failed: (error: unknown) => void): void {
    this.set({ launching: true });
    this.o.client
      .launch()
      .catch(failed)
      .finally(() => {
        if (run === this.run) this.set({ launching: false });
      });
  }

  private async poll(run: number): Promise<void> {
    const status = await this.o.client.status();
    if (run !== this.run) return;
    const recovered = this.recovered(status);
    // The same answer again changes nothing, so the frame is not drawn anew every second.
    const same = JSON.stringify(status) === JSON.stringify(this.state.status);
    if (!same || (status && this.state.launching)) this.set(status ? { status, launching: false } : { status });
    if (recovered) {
      this.o.onRecovery?.();
      this.set({ recovery: this.state.recovery + 1 });
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.poll(run);
    }, STATUS_INTERVAL_MS);
  }

  private recovered(status: AbHostResponse | null): boolean {
    if (!status) {
      this.lastReady = false;
      return false;
    }
    const ready = status.ready === true;
    const id = typeof status.instanceId === 'string' ? status.instanceId : '';
    let recovered = !this.seenFirst || (ready && !this.lastReady);
    if (ready && id !== '' && this.lastInstanceId !== '' && id !== this.lastInstanceId) recovered = true;
    this.seenFirst = true;
    this.lastReady = ready;
    if (id !== '') this.lastInstanceId = id;
    return recovered;
  }
}
