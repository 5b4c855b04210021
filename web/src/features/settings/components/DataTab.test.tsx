import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { EMPTY_PROJECT } from '../../../project';
import { DataTab } from './DataTab';

const dialog = vi.hoisted(() => ({ open: vi.fn<() => Promise<string | string[] | null>>() }));
vi.mock('../../../lib/core', async (original) => ({
  ...(await original<typeof import('../../../lib/core')>()),
  isDesktopShell: true,
  openFileDialog: dialog.open,
}));

const backup = {
  project: EMPTY_PROJECT,
  onExport: () => Promise.resolve(null),
  onPickImport: () => Promise.resolve(null),
  onApplyImport: () => Promise.resolve(),
};

function mount(onSetAudioFolder: (folder: string) => Promise<void>) {
  render(
    <I18nProvider>
      <DataTab backup={backup} audioFolder="" onSetAudioFolder={onSetAudioFolder} />
    </I18nProvider>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Выбрать' }));
}

describe('the media library folder row', () => {
  beforeEach(() => dialog.open.mockReset());

  test('a chosen folder is prepared; a cancelled chooser changes nothing', async () => {
    const set = vi.fn(() => Promise.resolve());
    dialog.open.mockResolvedValueOnce('/music/library');
    mount(set);
    await waitFor(() => expect(set).toHaveBeenCalledWith('/music/library'));
    dialog.open.mockResolvedValueOnce(null);
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать' }));
    await waitFor(() => expect(dialog.open).toHaveBeenCalledTimes(2));
    expect(set).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  test('no chooser on the page and a failed preparation are both said on the row', async () => {
    dialog.open.mockRejectedValueOnce(new Error('window only'));
    const set = vi.fn(() => Promise.reject(new Error('copy failed: disk full')));
    mount(set);
    expect((await screen.findByRole('alert')).textContent).toMatch(/на странице в браузере окна выбора нет/);
    expect(set).not.toHaveBeenCalled();
    dialog.open.mockResolvedValueOnce('/full');
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('copy failed: disk full'));
  });
});
