import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { sampleProject } from '../../../project/fixtures';
import type { RepertoireSharing } from '../model/sharing';
import { ShareDialog, shareLink } from './ShareDialog';

const TOKEN = 'b'.repeat(64);

function sharing(overrides: Partial<RepertoireSharing> = {}): RepertoireSharing {
  return {
    project: { ...sampleProject(), setlists: [...sampleProject().setlists, { id: 's2', name: 'Encore', trackIds: ['t2'] }] },
    load: vi.fn(async () => ({
      project: sampleProject(),
      audio: [
        { id: 'a', fileName: 'song.wav', sizeBytes: 3 * 1024 * 1024, checksum: 'c'.repeat(64) },
        { id: 'b', fileName: 'click.wav', sizeBytes: 1024, checksum: 'd'.repeat(64) },
      ],
    })),
    publish: vi.fn(async (_ids: readonly string[], progress: (t: string) => void) => {
      progress('Загружаю song.wav');
      return TOKEN;
    }),
    receive: vi.fn(async () => {}),
    canReceive: true,
    ...overrides,
  };
}

function mount(props: Partial<Parameters<typeof ShareDialog>[0]> & { sharing: RepertoireSharing }) {
  const onClose = vi.fn();
  const onReceived = vi.fn();
  render(
    <I18nProvider>
      <ShareDialog token={null} groupCode={null} onClose={onClose} onReceived={onReceived} {...props} />
    </I18nProvider>,
  );
  return { onClose, onReceived };
}

describe('the share dialog', () => {
  test('publishing the ticked set lists gives a link with a QR code that can be copied', async () => {
    const ops = sharing();
    const clipboard = vi.fn(async () => {});
    mount({ sharing: ops, groupCode: '123456', writeClipboard: clipboard });
    expect(screen.getByText('2 песни')).toBeTruthy();
    fireEvent.click(screen.getAllByRole('checkbox')[1]);
    fireEvent.click(screen.getByRole('button', { name: 'Поделиться сет-листами и аудио' }));
    await screen.findByText('Ссылка на репертуар готова');
    expect(ops.publish).toHaveBeenCalledWith(['s1'], expect.any(Function));
    const link = shareLink(TOKEN, '123456');
    expect(link).toBe(`https://api.gigwarden.app/?share=${TOKEN}&group=123456`);
    expect(screen.getByText(link)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Скопировать ссылку' }));
    await waitFor(() => expect(clipboard).toHaveBeenCalledWith(link));
    // The notice follows the clipboard's promise, a turn after the call.
    expect((await screen.findAllByText('Ссылка скопирована')).length).toBeGreaterThan(0);
  });

  test('nothing ticked: the publish button waits', () => {
    mount({ sharing: sharing() });
    for (const box of screen.getAllByRole('checkbox')) fireEvent.click(box);
    expect((screen.getByRole('button', { name: 'Поделиться сет-листами и аудио' }) as HTMLButtonElement).disabled).toBe(true);
  });

  test('a member sees what the token holds and receives it', async () => {
    const ops = sharing();
    const { onReceived, onClose } = mount({ sharing: ops, token: TOKEN });
    await screen.findByText('Аудио: 2 файла · 4 МБ');
    expect(screen.getByText('Set')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Скачать сет-листы и аудио' }));
    await screen.findByText('Репертуар получен');
    expect(onReceived).toHaveBeenCalledWith(TOKEN);
    fireEvent.click(screen.getByRole('button', { name: 'К песням' }));
    expect(onClose).toHaveBeenCalled();
  });

  // A served page has no folder dialog to receive into: it says why instead of offering the download.
  test.each([
    ['ru', 'Получить репертуар можно в окне Gigwarden: на странице в браузере нет окна выбора папки для аудио'],
    ['en', 'The repertoire is received in the Gigwarden window: a page in a browser has no folder dialog for the audio'],
  ])('without a folder dialog, in %s, shows what the token holds and says why it is not downloaded', async (lang, why) => {
    localStorage.setItem('lang', lang);
    try {
      const ops = sharing({ canReceive: false });
      mount({ sharing: ops, token: TOKEN });
      await screen.findByText('Аудио: 2 файла · 4 МБ');
      expect(screen.getByText(why)).toBeTruthy();
      expect(screen.queryByRole('button', { name: 'Скачать сет-листы и аудио' })).toBeNull();
    } finally {
      localStorage.removeItem('lang');
    }
  });

  test.each<[string, unknown, string]>([
    [
      'a failure with its own message',
      new Error('Срок действия ссылки на репертуар истёк'),
      'Срок действия ссылки на репертуар истёк',
    ],
    ['a failure without one', new Error(''), 'Не удалось открыть репертуар.'],
  ])('a token that fails to load shows %s', async (_, failure, text) => {
    mount({ sharing: sharing({ load: () => Promise.reject(failure) }), token: TOKEN });
    expect((await screen.findByRole('alert')).textContent).toBe(text);
  });

  test('while busy neither Escape nor the close key closes it, and the progress is shown', async () => {
    let finish: () => void = () => {};
    const ops = sharing({
      receive: (_t, _s, progress) => {
        progress('1 из 2: song.wav');
        return new Promise<void>((resolve) => (finish = resolve));
      },
    });
    const { onClose } = mount({ sharing: ops, token: TOKEN });
    fireEvent.click(await screen.findByRole('button', { name: 'Скачать сет-листы и аудио' }));
    await screen.findByText('1 из 2: song.wav');
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(onClose).not.toHaveBeenCalled();
    finish();
    await screen.findByText('Репертуар получен');
  });
});
