import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import About, { ABOUT_CONTACTS } from './About';

function show(lang: 'ru' | 'en' = 'ru') {
  localStorage.setItem('lang', lang);
  const onClose = vi.fn();
  render(
    <I18nProvider>
      <About onClose={onClose} />
    </I18nProvider>,
  );
  return { onClose, dialog: screen.getByRole('dialog') };
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('About', () => {
  test.each([
    ['ru', 'О приложении', 'Версия 0.1.31', 'Поддержать проект', 'Закрыть'],
    ['en', 'About', 'Version 0.1.31', 'Support the project', 'Close'],
  ] as const)('speaks %s', (lang, title, version, support, close) => {
    const { dialog, onClose } = show(lang);
    expect(screen.getByRole('dialog', { name: title })).toBe(dialog);
    expect(within(dialog).getByText(version)).toBeTruthy();
    expect(within(dialog).getByText(support)).toBeTruthy();
    expect(within(dialog).getByText(`© ${new Date().getFullYear()} ${ABOUT_CONTACTS.authorName}`)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: close }));
    expect(onClose).toHaveBeenCalledOnce();
  });

  test('clicks inside the dialog do not close it', () => {
    const { dialog, onClose } = show();
    fireEvent.click(dialog);
    expect(onClose).not.toHaveBeenCalled();
  });

  test('the copied notice ends 1800 ms after the first copy, however often it is pressed', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { dialog } = show();
    fireEvent.click(within(dialog).getByRole('button', { name: /Криптовалюта/ }));
    expect(
      within(dialog)
        .getByRole('button', { name: /Криптовалюта/ })
        .getAttribute('aria-expanded'),
    ).toBe('true');

    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: 'Скопировать адрес' }));
    });
    expect(writeText).toHaveBeenCalledWith(ABOUT_CONTACTS.walletAddress);
    await act(async () => {
      vi.advanceTimersByTime(1000);
      fireEvent.click(within(dialog).getByRole('button', { name: 'Адрес скопирован' }));
    });
    await act(async () => vi.advanceTimersByTime(799));
    expect(within(dialog).queryByRole('button', { name: 'Адрес скопирован' })).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(within(dialog).getByRole('button', { name: 'Скопировать адрес' })).toBeTruthy();
  });

  test('a link that cannot be opened shows its address; opening another clears it first', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => {
      throw new Error('blocked');
    });
    const { dialog } = show();
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: /Сайт автора/ }));
    });
    expect(open).toHaveBeenCalledWith(ABOUT_CONTACTS.authorSiteUrl, '_blank', 'noopener,noreferrer');
    const alert = within(dialog).getByRole('alert');
    expect(alert.textContent).toContain('Не удалось открыть ссылку');
    expect(alert.textContent).toContain(ABOUT_CONTACTS.authorSiteUrl);

    open.mockImplementation(() => null);
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: /Почта/ }));
    });
    expect(open).toHaveBeenLastCalledWith(`mailto:${ABOUT_CONTACTS.email}`, '_blank', 'noopener,noreferrer');
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });
});
