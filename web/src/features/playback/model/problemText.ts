import type { DictionaryKey } from '../../../i18n';

/** The engine's own English for an output it could not pick, in the interface's language. */
export function audioErrorText(text: string, t: (key: DictionaryKey) => string): string {
  return text === 'no default output device' ? t('noDefaultOutput') : text;
}

/** A companion or MIDI failure as the performer reads it. */
export function mixloftErrorText(text: string, t: (key: DictionaryKey) => string): string {
  const lower = text.toLowerCase();
  if (lower.includes('host is shutting down')) return t('abHostShuttingDown');
  if (
    ['mixloft response timed out', 'mixloft connection is busy', 'resource temporarily unavailable (os error 35)'].some((s) =>
      lower.includes(s),
    )
  )
    return t('abHostResponseTimeout');
  return text === '' ? t('abHostUnknownError') : text;
}
