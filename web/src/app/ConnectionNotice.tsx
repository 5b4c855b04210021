import { useSyncExternalStore } from 'react';
import { NoticeStrip } from '../components/ui/NoticeStrip';
import { useI18n } from '../i18n/useI18n';
import { connectionState, onConnectionChange, reconnectNow } from '../lib/core';

const TEXT = {
  ru: { lost: 'Связь с Gigwarden потеряна. Переподключаемся…', retry: 'Переподключить' },
  en: { lost: 'The connection to Gigwarden was lost. Reconnecting…', retry: 'Reconnect' },
} as const;

/** Shown while a served page has lost its connection to the core; it reconnects by itself. */
export function ConnectionNotice() {
  const { lang } = useI18n();
  const state = useSyncExternalStore(onConnectionChange, connectionState);
  if (state === 'connected') return null;
  return (
    <NoticeStrip
      className="connection-notice"
      label="GIGWARDEN"
      message={TEXT[lang].lost}
      actionLabel={TEXT[lang].retry}
      onAction={reconnectNow}
    />
  );
}
