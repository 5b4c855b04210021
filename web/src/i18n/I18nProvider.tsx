import { useCallback, useMemo, useState, type ReactNode } from 'react';
import { I18nContext, type I18nValue } from './context';
import { DICTIONARY, PLURAL_WORDS, pluralFormIndex, type Lang, type PluralWord } from './dictionary';

export const LANG_KEY = 'lang';

// Anything other than a stored "en" (missing, unreadable, or a code we have no table for) is Russian.
function readStoredLang(): Lang {
  try {
    return localStorage.getItem(LANG_KEY) === 'en' ? 'en' : 'ru';
  } catch {
    return 'ru';
  }
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<Lang>(readStoredLang);

  const setLang = useCallback((next: Lang) => {
    setLangState(next);
    try {
      localStorage.setItem(LANG_KEY, next);
    } catch {
      // the choice still applies until the app closes
    }
  }, []);

  const value = useMemo<I18nValue>(() => {
    const table: Readonly<Record<string, string>> = DICTIONARY[lang];
    return {
      lang,
      setLang,
      t: (key) => (Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key),
      plural: (n: number, word: PluralWord) => `${n} ${PLURAL_WORDS[word][lang][pluralFormIndex(lang, n)]}`,
    };
  }, [lang, setLang]);

  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}
