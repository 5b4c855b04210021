import { useRef } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import { AUDIO_EXTENSIONS } from '../api/audioClient';
import type { Playback } from '../model/usePlayback';

/**
 * "↑ Загрузить дорожки" for a song without stems: the file dialog, or a file input in a browser;
 * not offered on a served page, which has neither.
 */
export function AttachAudioButton({ playback, disabled }: { playback: Playback; disabled: boolean }) {
  const { t } = useI18n();
  const input = useRef<HTMLInputElement>(null);
  if (!playback.filesOffered) return null;
  return (
    <>
      <button
        type="button"
        className="compact attach-audio"
        title={t('multiAudioHint')}
        disabled={disabled}
        onClick={() => (playback.native ? void playback.attachAudioFiles(true) : input.current?.click())}
      >
        {`↑ ${t('attachAudio')}`}
      </button>
      {playback.native ? null : (
        <input
          ref={input}
          type="file"
          hidden
          accept={AUDIO_EXTENSIONS.map((e) => '.' + e).join(',')}
          onChange={(event) => {
            const file = event.target.files?.[0];
            if (file) playback.attachBrowserFile(file);
            event.target.value = '';
          }}
        />
      )}
    </>
  );
}
