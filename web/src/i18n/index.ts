export { I18nProvider, LANG_KEY } from './I18nProvider';
export { useI18n } from './useI18n';
export { DICTIONARY, PLURAL_WORDS, pluralFormIndex, type DictionaryKey, type Lang, type PluralWord } from './dictionary';
export type { I18nValue } from './context';
