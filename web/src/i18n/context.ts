import { createContext } from 'react';
import type { Lang, PluralWord } from './dictionary';

export interface I18nValue {
  lang: Lang;
  setLang: (lang: Lang) => void;
  t: (key: string) => string;
  plural: (n: number, word: PluralWord) => string;
}

// Kept in its own small module so views loaded on first use share this very context object.
export const I18nContext = createContext<I18nValue | null>(null);
