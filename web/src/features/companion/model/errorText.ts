import type { DictionaryKey } from '../../../i18n';

const TIMEOUTS = ['mixloft response timed out', 'mixloft connection is busy', 'resource temporarily unavailable (os error 35)'];

/** A companion failure as the performer reads it. */
export function mixloftErrorText(text: string, t: (key: DictionaryKey) => string): string {
  const lower = text.toLowerCase();
  if (lower.includes('host is shutting down')) return t('abHostShuttingDown');
  if (TIMEOUTS.some((s) => lower.includes(s))) return t('abHostResponseTimeout');
  return text === '' ? t('abHostUnknownError') : text;
}
