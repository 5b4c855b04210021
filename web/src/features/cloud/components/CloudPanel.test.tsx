import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { ConfirmationProvider } from '../../../components/ui/ConfirmationProvider';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { sampleProject } from '../../../project/fixtures';
import type { StorageAccount } from '../api/client';
import { clientFor, memoryStore, scriptedService, signedInStore, type RecordedRequest, type Reply } from '../api/testing';
import { OAUTH_POLLS, PENDING_KEY } from '../model/useCloudPanel';
import { fakeFiles } from '../model/testing';
import { CloudPanel } from './CloudPanel';

afterEach(() => {
  vi.useRealTimers();
});

interface Service {
  storage: StorageAccount | null;
  objectCount: number;
  /** Answers GET /storage/account per poll, after the first refresh. */
  accounts?: (StorageAccount | null)[];
}

function webService(s: Service) {
  let accountReads = 0;
  return scriptedService((r: RecordedRequest): Reply => {
    const path = r.url.replace('https://service.test/api', '');
    const key = `${r.method} ${path}`;
    if (key === 'POST /auth/code') return { status: 200 };
    if (key === 'POST /auth/session') return { status: 200, body: { token: 'fresh', user_id: 'u7', email: 'me@x.org' } };
    if (key === 'GET /storage/account') {
      accountReads += 1;
      const next = s.accounts && accountReads > 1 ? s.accounts[Math.min(accountReads - 2, s.accounts.length - 1)] : s.storage;
      return { status: 200, body: next };
    }
    if (key === 'GET /storage/providers')
      return {
        status: 200,
        body: [
          { id: 'yandex_disk', name: 'Яндекс Диск', configured: true },
          { id: 'google_drive', name: 'Google Drive', configured: true },
          { id: 's3', name: 'S3', configured: true },
        ],
      };
    if (key === 'GET /storage/status') return { status: 200, body: { objectCount: s.objectCount } };
    if (key === 'GET /audio') return { status: 200, body: [] };
    if (key.startsWith('POST /storage/oauth/')) return { status: 200, body: { authorization_url: 'https://auth.test/start' } };
    if (key === 'GET /repertoire') return { status: 200, body: null };
    return { status: 404 };
  });
}

function mount(service: ReturnType<typeof scriptedService>, store = signedInStore()) {
  const openExternal = vi.fn(async () => {});
  const client = clientFor(service, { store });
  const view = render(
    <I18nProvider>
      <ConfirmationProvider>
        <CloudPanel
          project={sampleProject()}
          audioFolder=""
          chooseFolder={async () => undefined}
          onRepertoireChanged={(p) => p}
          onLibraryChanged={() => {}}
          client={client}
          files={fakeFiles()}
          store={store}
          openExternal={openExternal}
        />
      </ConfirmationProvider>
    </I18nProvider>,
  );
  return { ...view, openExternal, store };
}

describe('signing in', () => {
  test('the e-mail goes trimmed and in lower case; the code step survives closing the dialog', async () => {
    const store = memoryStore();
    const service = webService({ storage: null, objectCount: 0 });
    const first = mount(service, store);
    fireEvent.change(screen.getByLabelText('Почта для входа'), { target: { value: '  Me@X.org ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Прислать код' }));
    await screen.findByText('Код отправлен на почту');
    expect(service.requests[0].body).toEqual({ email: 'me@x.org' });
    expect(JSON.parse(store.getItem(PENDING_KEY)!)).toEqual({ email: 'me@x.org' });
    first.unmount();

    mount(service, store);
    fireEvent.change(screen.getByLabelText('Код из письма'), { target: { value: ' 123456 ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    await screen.findByRole('button', { name: 'Выйти' });
    expect(service.requests.find((r) => r.url.endsWith('/auth/session'))?.body).toEqual({
      email: 'me@x.org',
      code: '123456',
      device: 'desktop',
    });
    expect(store.getItem(PENDING_KEY)).toBeNull();
    expect(screen.getByText('вход выполнен')).toBeTruthy();
  });

  test('another address returns to the e-mail step', async () => {
    const store = memoryStore({ [PENDING_KEY]: JSON.stringify({ email: 'a@b.c' }) });
    mount(webService({ storage: null, objectCount: 0 }), store);
    fireEvent.click(screen.getByRole('button', { name: 'Другой адрес' }));
    expect(screen.getByLabelText('Почта для входа')).toBeTruthy();
    expect(store.getItem(PENDING_KEY)).toBeNull();
  });
});

describe('connecting a provider through OAuth', () => {
  const drive = (verifiedAt: string): StorageAccount => ({ kind: 'google_drive', account: 'band@gmail.com', verifiedAt });

  test.each<[string, StorageAccount | null, (StorageAccount | null)[], number, string]>([
    [
      'a new provider counts as soon as the account has its kind',
      null,
      [null, null, drive('t1')],
      3,
      'band@gmail.com — подключён',
    ],
    [
      'reconnecting counts only when verifiedAt changes',
      drive('t0'),
      [drive('t0'), drive('t0'), drive('t5')],
      3,
      'band@gmail.com — подключён',
    ],
    ['sixty polls without success give up', null, [null], OAUTH_POLLS, 'Подключение не завершено. Можно попробовать ещё раз.'],
  ])('%s', async (_, storage, accounts, polls, notice) => {
    const service = webService({ storage, objectCount: 0, accounts });
    const view = mount(service);
    const name = storage ? 'Переподключить Google Drive' : 'Подключить Google Drive';
    const button = await screen.findByRole('button', { name });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    vi.useFakeTimers();
    await act(async () => {
      fireEvent.click(button);
    });
    expect(view.openExternal).toHaveBeenCalledWith('https://auth.test/start');
    expect(screen.getByText('Завершите подключение в браузере.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Повторить Google Drive' })).toBeTruthy();
    const reads = () => service.requests.filter((r) => r.url.endsWith('/storage/account')).length;
    const before = reads();
    for (let i = 0; i < polls; i++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1999);
      });
      expect(reads()).toBe(before + i);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1);
      });
    }
    expect(reads()).toBe(before + polls);
    expect(screen.getByText(notice)).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(reads()).toBe(before + polls);
    if (polls === OAUTH_POLLS) expect(screen.getByRole('button', { name: 'Подключить Google Drive' })).toBeTruthy();
  });
});

describe('the storage area', () => {
  test('with audio in a provider storage the S3 and disconnect buttons wait for the cloud to be cleared', async () => {
    mount(webService({ storage: { kind: 'yandex_disk', account: 'me' }, objectCount: 3 }));
    await screen.findByText('Аудиофайлов в текущем хранилище: 3');
    const s3 = screen.getByRole('button', { name: 'Настроить S3' }) as HTMLButtonElement;
    const off = screen.getByRole('button', { name: 'Отключить' }) as HTMLButtonElement;
    await waitFor(() => expect(s3.title).toBe('Сначала очистите аудиофайлы в текущем хранилище'));
    expect([s3.disabled, off.disabled, off.title]).toEqual([true, true, 'Перед отключением очистите аудиофайлы']);
  });

  test('an error naming Google Drive offers to reconnect it', async () => {
    const failing = scriptedService((r) =>
      r.url.endsWith('/storage/account')
        ? { status: 502, body: { error: 'Токен Google Drive истёк' } }
        : r.url.endsWith('/storage/status')
          ? { status: 200, body: { objectCount: 0 } }
          : { status: 200, body: [] },
    );
    mount(failing);
    await screen.findByRole('alert');
    expect(screen.getByRole('alert').textContent).toBe('Токен Google Drive истёк');
    expect(screen.getByRole('button', { name: 'Переподключить Google Drive' })).toBeTruthy();
  });
});
