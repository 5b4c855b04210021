import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { invokeCommand } from '../lib/core';
import { AppRoot } from './AppRoot';

const PROJECT_KEY = 'tennowick-data-v1';

function mount() {
  const root = document.createElement('div');
  root.id = 'root';
  document.body.appendChild(root);
  return render(<AppRoot />, { container: root });
}

function storedProject() {
  return JSON.parse(localStorage.getItem(PROJECT_KEY) ?? 'null');
}

function createSetAndSong(title: string) {
  fireEvent.click(screen.getByRole('button', { name: '+ Новый сет' }));
  fireEvent.keyDown(screen.getByRole('textbox', { name: 'Переименовать' }), { key: 'Enter' });
  fireEvent.click(screen.getByRole('button', { name: '+ Добавить трек' }));
  fireEvent.click(screen.getByRole('menuitem', { name: 'Новый трек' }));
  const field = screen.getByRole('textbox', { name: 'Название трека' }) as HTMLInputElement;
  expect(field.value).toBe('Без названия');
  fireEvent.change(field, { target: { value: title } });
}

const songColumn = () => screen.getByRole('region', { name: 'Новый сет' });

const originalSetItem = Storage.prototype.setItem;

beforeEach(() => {
  document.getElementById('root')?.remove();
});

afterEach(() => {
  Storage.prototype.setItem = originalSetItem;
  document.getElementById('root')?.remove();
});

describe('frame', () => {
  test('a new song and its title survive a reload', async () => {
    const first = mount();
    expect(screen.getByRole('heading', { name: 'Добавьте репертуар' })).toBeTruthy();
    createSetAndSong('Звезда по имени Солнце');

    expect(within(songColumn()).getByText('Звезда по имени Солнце')).toBeTruthy();
    expect(within(songColumn()).getByText('1 трек')).toBeTruthy();
    await waitFor(() => expect(JSON.stringify(storedProject())).toContain('Звезда по имени Солнце'), { timeout: 2000 });
    first.unmount();
    document.getElementById('root')?.remove();

    mount();
    expect((screen.getByRole('textbox', { name: 'Название трека' }) as HTMLInputElement).value).toBe('Звезда по имени Солнце');
    expect(screen.getByText('Новый сет', { selector: '.setlist-row-name' })).toBeTruthy();
  });

  test('deleting a song everywhere asks first, with Отмена focused', async () => {
    mount();
    createSetAndSong('Кукушка');
    const more = () => screen.getByRole('button', { name: 'Убрать из сета' });

    fireEvent.click(more());
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить трек совсем' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Удалить трек целиком (из всех сетов)?' });
    expect(within(dialog).getByText('Кукушка')).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('Отмена');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.getByRole('textbox', { name: 'Название трека' })).toBeTruthy();

    fireEvent.click(more());
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить трек совсем' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Удалить' }));
    });
    expect(screen.queryByRole('textbox', { name: 'Название трека' })).toBeNull();
    expect(within(songColumn()).getByText('0 треков')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Нет трека' })).toBeTruthy();
  });

  test('a song removed from its set can be picked again from the library of songs', () => {
    mount();
    createSetAndSong('Группа крови');
    fireEvent.click(screen.getByRole('button', { name: 'Убрать из сета' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Убрать из этого сета' }));
    expect(within(songColumn()).getByText('0 треков')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: '+ Добавить трек' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Выбрать существующий…' }));
    const picker = screen.getByRole('dialog', { name: 'Выберите трек' });
    fireEvent.change(within(picker).getByRole('searchbox'), { target: { value: 'КРОВ' } });
    fireEvent.click(within(picker).getByRole('button', { name: /Группа крови/ }));
    expect(within(songColumn()).getByText('1 трек')).toBeTruthy();
    expect((screen.getByRole('textbox', { name: 'Название трека' }) as HTMLInputElement).value).toBe('Группа крови');
  });

  test('names from stored projects are shown as text, never as markup', () => {
    localStorage.setItem(
      PROJECT_KEY,
      JSON.stringify({
        presetDestinations: [],
        presetGroups: [],
        presets: [],
        effectGroups: [],
        effects: [],
        tracks: {
          t1: { id: 't1', title: '<img src=x onerror=alert(1)>', hasBacking: false, blocks: [] },
        },
        setlists: [{ id: 's1', name: '<b>Сет</b>', trackIds: ['t1'] }],
      }),
    );
    mount();
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('b')).toBeNull();
    expect(screen.getAllByText('<b>Сет</b>').length).toBeGreaterThan(0);
  });

  test('a failed save shows the notice until a retry succeeds', async () => {
    mount();
    createSetAndSong('Перемен');
    Storage.prototype.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    fireEvent.change(screen.getByRole('textbox', { name: 'Название трека' }), { target: { value: 'Перемен!' } });
    const notice = await screen.findByText(/Не удалось сохранить изменения/, undefined, { timeout: 2000 });
    expect(notice.closest('[role="alert"]')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Повторить сохранение' }));
    expect(screen.queryByText(/Не удалось сохранить изменения/)).not.toBeNull();

    Storage.prototype.setItem = originalSetItem;
    fireEvent.click(screen.getByRole('button', { name: 'Повторить сохранение' }));
    expect(screen.queryByText(/Не удалось сохранить изменения/)).toBeNull();
    expect(storedProject().tracks[Object.keys(storedProject().tracks)[0]].title).toBe('Перемен!');
  });

  test('a failed backup copy alone shows its own notice', async () => {
    mount();
    createSetAndSong('Пачка сигарет');
    await waitFor(() => expect(localStorage.getItem(PROJECT_KEY)).toContain('Пачка сигарет'), { timeout: 2000 });
    Storage.prototype.setItem = function (this: Storage, key: string, value: string) {
      if (key.endsWith('-backup')) throw new DOMException('full', 'QuotaExceededError');
      originalSetItem.call(this, key, value);
    };
    fireEvent.change(screen.getByRole('textbox', { name: 'Название трека' }), { target: { value: 'Пачка' } });
    expect(
      await screen.findByText('Изменения сохранены, но резервную копию обновить не удалось. Повторите сохранение.', undefined, {
        timeout: 2000,
      }),
    ).toBeTruthy();
  });

  test('speaks English when English was chosen', () => {
    localStorage.setItem('lang', 'en');
    mount();
    expect(screen.getByRole('heading', { name: 'Add your repertoire' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'About' })).toBeTruthy();
  });

  test("the core's own failure texts speak the interface's language", async () => {
    localStorage.setItem('lang', 'en');
    const english = mount();
    await expect(invokeCommand('audio_status')).rejects.toBe('desktop shell unavailable');
    english.unmount();
    document.getElementById('root')?.remove();
    localStorage.setItem('lang', 'ru');
    mount();
    await expect(invokeCommand('audio_status')).rejects.toBe('приложение Gigwarden недоступно');
  });

  test('shows only the buttons of views that exist', () => {
    mount();
    for (const name of ['О приложении', 'Выступление', 'Метроном и воспроизведение', 'Настройки', 'Педалборд', 'Библиотека']) {
      expect(screen.getByRole('button', { name })).toBeTruthy();
    }
  });
});

describe('stored data that cannot be read', () => {
  const valid = () => ({
    presetDestinations: [],
    presetGroups: [],
    presets: [],
    effectGroups: [],
    effects: [],
    tracks: {
      t1: { id: 't1', title: 'Песня', hasBacking: false, blocks: [] },
      t2: { id: 't2', title: 'Вне сета', hasBacking: false, blocks: [] },
    } as Record<string, Record<string, unknown>>,
    setlists: [{ id: 's1', name: 'Сет', trackIds: ['t1'] }] as Record<string, unknown>[],
  });
  const titleNumber = valid();
  titleNumber.tracks.t2.title = 1984;
  const noSongList = valid();
  noSongList.setlists = [{ id: 's1', name: 'Сет' }];

  // Each once crashed every start, or the song picker.
  test.each([
    ['a set list without its song list', noSongList],
    ['a song whose title is a number', titleNumber],
  ])('%s: the notice instead of a crash, the text kept, and the workspace usable', (_name, stored) => {
    const text = JSON.stringify(stored);
    localStorage.setItem(PROJECT_KEY, text);
    mount();
    expect(screen.queryByText('Что-то сломалось')).toBeNull();
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('Сохранённый проект не удалось прочитать, а предыдущей версии нет.');
    expect(localStorage.getItem('gigwarden:unreadable-project')).toBe(text);
    createSetAndSong('После сбоя');
    fireEvent.click(within(notice).getByRole('button', { name: 'Начать заново, сохранив старые данные' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  test('a good backup opens in place of an unreadable project, and the notice says so in English', () => {
    localStorage.setItem('lang', 'en');
    localStorage.setItem(PROJECT_KEY, '{"tracks":');
    localStorage.setItem('tennowick-data-v1-backup', JSON.stringify(valid()));
    mount();
    expect(screen.getByRole('alert').textContent).toContain('so the previous autosaved version was opened');
    expect((screen.getByRole('textbox', { name: 'Track title' }) as HTMLInputElement).value).toBe('Песня');
  });
});

describe('lazily loaded views', () => {
  test('About loads on first use and closes from its scrim', async () => {
    mount();
    fireEvent.click(screen.getByRole('button', { name: 'О приложении' }));
    // The view's module is fetched now; a busy machine may take longer than the default second.
    const dialog = await screen.findByRole('dialog', { name: 'О приложении' }, { timeout: 5000 });
    expect(within(dialog).getByText('GIGWARDEN')).toBeTruthy();
    fireEvent.click(dialog.parentElement!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  test('a view that fails to load ends on the error screen', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.resetModules();
    vi.doMock('./views', async () => {
      const { lazy } = await import('react');
      const actual = await vi.importActual<typeof import('./views')>('./views');
      return {
        ...actual,
        frameViews: { ...actual.frameViews, About: lazy(() => Promise.reject(new Error('chunk failed to load'))) },
      };
    });
    try {
      const { AppRoot: FreshRoot } = await import('./AppRoot');
      const root = document.createElement('div');
      root.id = 'root';
      document.body.appendChild(root);
      render(<FreshRoot />, { container: root });
      fireEvent.click(screen.getByRole('button', { name: 'О приложении' }));
      expect(await screen.findByRole('heading', { name: 'Что-то сломалось' })).toBeTruthy();
      expect(screen.getByText('chunk failed to load')).toBeTruthy();
    } finally {
      vi.doUnmock('./views');
      vi.resetModules();
    }
  });
});

describe('in the desktop window', () => {
  // Stands in for the window's IPC object: answers every call and lets the test raise events.
  function installWindowShell() {
    const posted: Array<Record<string, unknown>> = [];
    const subscribers: Array<(m: unknown) => void> = [];
    window.__GIGWARDEN_IPC__ = {
      transport: 'window',
      post: (frame: string) => {
        const message = JSON.parse(frame) as Record<string, unknown>;
        posted.push(message);
        queueMicrotask(() => subscribers.forEach((s) => s({ id: message.id, ok: null })));
      },
      subscribe: (onMessage) => {
        subscribers.push(onMessage);
        return () => {};
      },
    };
    const requestClose = () =>
      act(async () => subscribers.forEach((s) => s({ event: 'gigwarden://close-requested', payload: null })));
    const destroyed = () => posted.some((m) => m.op === 'window:destroy');
    return { posted, requestClose, destroyed };
  }

  afterEach(() => {
    delete window.__GIGWARDEN_IPC__;
    vi.resetModules();
  });

  test('a close request saves first and keeps the window open while saving fails', async () => {
    const shell = installWindowShell();
    vi.resetModules();
    const { AppRoot: WindowRoot } = await import('./AppRoot');
    const root = document.createElement('div');
    root.id = 'root';
    document.body.appendChild(root);
    render(<WindowRoot />, { container: root });
    await waitFor(() =>
      expect(shell.posted).toContainEqual(expect.objectContaining({ op: 'window:close_requested', args: { listen: true } })),
    );
    createSetAndSong('Кончится лето');

    Storage.prototype.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    await shell.requestClose();
    expect(shell.destroyed()).toBe(false);
    expect(screen.getByText(/Не удалось сохранить изменения/)).toBeTruthy();

    Storage.prototype.setItem = originalSetItem;
    await shell.requestClose();
    await waitFor(() => expect(shell.destroyed()).toBe(true));
    expect(JSON.stringify(storedProject())).toContain('Кончится лето');
  });
});
