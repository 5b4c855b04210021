import { render, screen } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';
import { I18nProvider, LANG_KEY } from '../../../i18n/I18nProvider';
import { AudioConnectionNotice } from './AudioConnectionNotice';

afterEach(() => localStorage.removeItem(LANG_KEY));

describe('the audio engine notice', () => {
  test.each([
    ['ru', 'no default output device', 'Нет аудиовыхода по умолчанию. Выберите устройство в Настройках → Звук.'],
    ['en', 'no default output device', 'No default audio output. Choose a device in Settings → Sound.'],
    ['ru', 'device lost', 'device lost'],
  ])('in %s, %j reads %j', (lang, message, shown) => {
    localStorage.setItem(LANG_KEY, lang);
    render(
      <I18nProvider>
        <AudioConnectionNotice message={message} />
      </I18nProvider>,
    );
    expect(screen.getByRole('alert').textContent).toBe(shown);
  });
});
