// The audio client's scheduled start: the agreed local instant becomes an engine deadline.

import { scheduleNativeStart, type EngineClock } from './start';

export interface ScheduledStartRequest {
  startTime: number;
  isCurrent: () => boolean;
  seconds: number;
  readClock: () => Promise<EngineClock>;
  start: (at: { deadlineMs: number; generation: number; seconds: number; outputLatencyMs: number }) => Promise<void>;
  cancel: (generation: number) => Promise<void>;
}

export const nativeStartScheduler = {
  scheduleStart(request: ScheduledStartRequest): Promise<boolean> {
    return scheduleNativeStart(
      request.startTime,
      request.readClock,
      (deadlineMs, generation, outputLatencyMs) =>
        request.start({ deadlineMs, generation, seconds: request.seconds, outputLatencyMs }),
      request.isCurrent,
      request.cancel,
    );
  },
};
