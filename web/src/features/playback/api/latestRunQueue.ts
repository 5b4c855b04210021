import { errorText } from './nativeBridge';

/**
 * Runs tasks one after another where only the newest one counts: an older task that has not
 * started is skipped, and one that has started reports nothing once a newer one is queued.
 */
export class LatestRunQueue {
  private sequence = 0;
  private pending: Promise<void> = Promise.resolve();

  run(task: () => Promise<unknown>, onResult: (error: string) => void, onBusy: (busy: boolean) => void): void {
    const mine = ++this.sequence;
    const latest = () => mine === this.sequence;
    onBusy(true);
    this.pending = this.pending.then(async () => {
      if (latest()) {
        let error = '';
        try {
          await task();
        } catch (e) {
          error = errorText(e) || 'failed';
        }
        if (latest()) onResult(error);
      }
      if (latest()) onBusy(false);
    });
  }

  cancel(): void {
    this.sequence += 1;
  }
}
