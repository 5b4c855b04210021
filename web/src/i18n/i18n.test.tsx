import { act, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, test } from 'vitest';
import { DICTIONARY, type PluralWord } from './dictionary';
import { I18nProvider } from './I18nProvider';
import { useI18n } from './useI18n';

const wrapper = ({ children }: { children: ReactNode }) => <I18nProvider>{children}</I18nProvider>;

function Probe() {
  const { t, lang, setLang } = useI18n();
  return (
    <div>
      <span data-testid="lang">{lang}</span>
      <span data-testid="text">{t('newTrack')}</span>
      <button onClick={() => setLang(lang === 'ru' ? 'en' : 'ru')}>switch</button>
    </div>
  );
}

describe('language', () => {
  test('starts in Russian, switches to English and keeps the choice across a restart', () => {
    const first = render(<Probe />, { wrapper });
    expect(screen.getByTestId('text').textContent).toBe('Новый трек');
    act(() => screen.getByText('switch').click());
    expect(screen.getByTestId('text').textContent).toBe('New track');
    expect(localStorage.getItem('lang')).toBe('en');
    first.unmount();

    render(<Probe />, { wrapper });
    expect(screen.getByTestId('lang').textContent).toBe('en');
  });

  test.each(['de', '', '"en"'])('a stored value %j falls back to Russian', (stored) => {
    localStorage.setItem('lang', stored);
    render(<Probe />, { wrapper });
    expect(screen.getByTestId('lang').textContent).toBe('ru');
  });

  test('a failed write keeps the new language for the session', () => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error('full');
    };
    try {
      render(<Probe />, { wrapper });
      act(() => screen.getByText('switch').click());
      expect(screen.getByTestId('text').textContent).toBe('New track');
    } finally {
      Storage.prototype.setItem = original;
    }
  });

  test('useI18n outside the provider is a programming error', () => {
    expect(() => renderHook(() => useI18n())).toThrow('useI18n outside provider');
  });
});

describe('lookup', () => {
  test('an unknown key is returned unchanged and an empty text is returned as empty', () => {
    const { result } = renderHook(() => useI18n(), { wrapper });
    expect(result.current.t('noSuchKey')).toBe('noSuchKey');
    expect(result.current.t('tapTempoHint')).toBe('');
    expect(result.current.t('toString')).toBe('toString');
    act(() => result.current.setLang('en'));
    expect(result.current.t('noSuchKey')).toBe('noSuchKey');
    expect(result.current.t('tapTempoHint')).toBe('');
  });

  test('both tables hold the same keys in the same order, with plain texts', () => {
    const ru = Object.keys(DICTIONARY.ru);
    expect(ru).toHaveLength(542);
    expect(Object.keys(DICTIONARY.en)).toEqual(ru);
    for (const lang of ['ru', 'en'] as const) {
      for (const [key, text] of Object.entries(DICTIONARY[lang])) {
        expect(key).toMatch(/^[a-z][A-Za-z0-9]*$/);
        if (key !== 'tapTempoHint') expect(text, `${lang}.${key}`).not.toBe('');
        expect(text, `${lang}.${key}`).not.toMatch(/[{}<>]/);
      }
    }
    expect(DICTIONARY.ru.backupPortableHint.startsWith(' ')).toBe(true);
    for (const key of ['bpm', 'ccShort', 'devicePcNumbering', 'ownStorageBucket'] as const) {
      expect(DICTIONARY.en[key]).toBe(DICTIONARY.ru[key]);
    }
  });
});

describe('plural', () => {
  const cases: [number, PluralWord, string, string][] = [
    [0, 'track', '0 треков', '0 tracks'],
    [1, 'track', '1 трек', '1 track'],
    [2, 'track', '2 трека', '2 tracks'],
    [4, 'audioTrack', '4 дорожки', '4 tracks'],
    [5, 'audioTrack', '5 дорожек', '5 tracks'],
    [11, 'track', '11 треков', '11 tracks'],
    [12, 'audioTrack', '12 дорожек', '12 tracks'],
    [14, 'track', '14 треков', '14 tracks'],
    [21, 'track', '21 трек', '21 tracks'],
    [22, 'audioTrack', '22 дорожки', '22 tracks'],
    [101, 'audioTrack', '101 дорожка', '101 tracks'],
    [111, 'track', '111 треков', '111 tracks'],
  ];

  test.each(cases)('%i %s', (n, word, ru, en) => {
    const { result } = renderHook(() => useI18n(), { wrapper });
    expect(result.current.plural(n, word)).toBe(ru);
    act(() => result.current.setLang('en'));
    expect(result.current.plural(n, word)).toBe(en);
  });
});
