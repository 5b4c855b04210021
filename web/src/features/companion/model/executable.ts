import type { DictionaryKey } from '../../../i18n';
import { errorText } from '../api/bridge';
import { mixloftErrorText } from './errorText';
import type { MixloftHostClient } from './types';

/** Remembers the program the user chose and starts it; resolves to the text to show on failure, else null. */
export async function openChosenExecutable(
  client: MixloftHostClient,
  path: string,
  t: (key: DictionaryKey) => string,
): Promise<string | null> {
  client.writePreferredPath(path);
  try {
    await client.open();
    return null;
  } catch (error) {
    return mixloftErrorText(errorText(error), t);
  }
}
