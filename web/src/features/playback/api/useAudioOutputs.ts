// Applies the audio output settings to the engine and watches it for errors. Only the newest
// application reports; a failed one stays shown until the next, while an engine error shows and
// clears by itself with the once-a-second status read.

import { useCallback, useEffect, useRef, useState } from 'react';
import type { AudioRouteInput } from '../../../lib/core';
import type { AudioClient } from './audioClient';
import { LatestRunQueue } from './latestRunQueue';
import { errorText } from './nativeBridge';

export interface OutputSettings {
  outputs: readonly { id: string; device: string; mode: 'stereo' | 'mono'; channels: [number, number] }[];
  metroOutputId: string;
  outputMode: 'direct' | 'mixloft';
  metroVolume: number;
}

export interface AudioOutputsState {
  /** Empty when none. */
  error: string;
  busy: boolean;
  /** Rises with every successful application. */
  revision: number;
  /** A forced application that also runs the reconnect callback. */
  reconnect: () => void;
}

export const ERROR_WATCH_MS = 1000;

/**
 * The core refuses an output request while another one still connects, e.g. the one a page sent just
 * before it was reloaded, and also once that request gave up at its deadline while the driver call it made
 * has not come back yet (on a loaded machine it comes back a moment later). The application waits for that
 * open to end rather than leave the refusal to be cleared by hand, asking again every `CONNECTING_RETRY_MS`
 * for at most `CONNECTING_WAIT_MS`, which is longer than the core lets an open take.
 */
export const OUTPUT_CONNECTING = 'Аудиовыход уже подключается. Дождитесь результата.';
export const OPEN_STILL_PENDING =
  'Предыдущее открытие аудиодрайвера ещё не завершилось. Подождите и повторите подключение; если драйвер завис, перезапустите Gigwarden.';
const WAIT_FOR_OPEN = [OUTPUT_CONNECTING, OPEN_STILL_PENDING];
export const CONNECTING_RETRY_MS = 250;
export const CONNECTING_WAIT_MS = 15_000;

export function useAudioOutputs(
  client: AudioClient,
  settings: OutputSettings,
  refreshKey: string,
  onReconnect: () => Promise<void>,
): AudioOutputsState {
  const native = client.hasNativeCore;
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(native);
  const [revision, setRevision] = useState(0);
  const [reconnects, setReconnects] = useState(0);

  const queue = useRef(new LatestRunQueue()).current;
  const application = useRef(0);
  const handledReconnects = useRef(0);
  const busyNow = useRef(native);
  const failed = useRef(false);
  const reconnectRef = useRef(onReconnect);
  reconnectRef.current = onReconnect;

  const routes: AudioRouteInput[] = settings.outputs.map((o) => ({
    id: o.id,
    device: o.device === '' ? null : o.device,
    mode: o.mode,
    channels: [o.channels[0], o.channels[1]],
  }));
  const routesKey = JSON.stringify(routes);
  const { metroOutputId, outputMode, metroVolume } = settings;

  useEffect(() => {
    if (!native) return;
    const mine = ++application.current;
    const wanted = reconnects;
    queue.cancel();
    queue.run(
      async () => {
        const current = () => mine === application.current;
        for (let waited = 0; ; waited += CONNECTING_RETRY_MS) {
          try {
            await client.initAudioOutputs(JSON.parse(routesKey) as AudioRouteInput[], metroOutputId, outputMode, true);
            break;
          } catch (e) {
            if (!WAIT_FOR_OPEN.includes(errorText(e)) || waited >= CONNECTING_WAIT_MS || !current()) throw e;
          }
          await new Promise((resolve) => setTimeout(resolve, CONNECTING_RETRY_MS));
        }
        if (mine === application.current && wanted > handledReconnects.current) {
          await reconnectRef.current();
          handledReconnects.current = wanted;
        }
      },
      (text) => {
        failed.current = text !== '';
        setError(text);
        if (text === '') setRevision((r) => r + 1);
      },
      (isBusy) => {
        busyNow.current = isBusy;
        setBusy(isBusy);
      },
    );
  }, [native, client, queue, routesKey, metroOutputId, outputMode, refreshKey, reconnects]);

  useEffect(() => {
    if (!native) return;
    let reading = false;
    let alive = true;
    const timer = setInterval(() => {
      if (reading || busyNow.current || failed.current) return;
      reading = true;
      const mine = application.current;
      void client.readAudioStatus().then((status) => {
        reading = false;
        if (alive && mine === application.current && !busyNow.current && !failed.current) setError(status?.error ?? '');
      });
    }, ERROR_WATCH_MS);
    return () => {
      alive = false;
      clearInterval(timer);
      // Also ends an application that waits for another open to end.
      application.current += 1;
      queue.cancel();
    };
  }, [native, client, queue]);

  useEffect(() => {
    void client.setAudioVolumes(1, metroVolume);
  }, [client, metroVolume]);

  const reconnect = useCallback(() => setReconnects((n) => n + 1), []);
  return { error, busy, revision, reconnect };
}
