import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openJsonFile, saveJsonFile } from './backupFiles';

const transport = vi.hoisted(() => ({
  isDesktopShell: true,
  hasDesktopWindow: true,
  invoke: vi.fn(),
  listen: vi.fn(),
  openFileDialog: vi.fn(),
  saveFileDialog: vi.fn(),
}));
vi.mock('../lib/core/transport', () => transport);

describe('backup files in the desktop window', () => {
  beforeEach(() => {
    transport.invoke.mockReset();
    transport.openFileDialog.mockReset();
    transport.saveFileDialog.mockReset();
  });

  it('saves through the save dialog and the text command', async () => {
    transport.saveFileDialog.mockResolvedValue('/home/me/b.json');
    transport.invoke.mockResolvedValue(null);
    await expect(saveJsonFile({ a: [1] }, 'x.json')).resolves.toBe('/home/me/b.json');
    expect(transport.saveFileDialog).toHaveBeenCalledWith({
      defaultPath: 'x.json',
      filters: [{ name: 'JSON', extensions: ['json'] }],
    });
    expect(transport.invoke).toHaveBeenCalledWith('save_text', {
      path: '/home/me/b.json',
      contents: '{\n  "a": [\n    1\n  ]\n}',
    });
  });

  it('writes nothing when the dialog is cancelled', async () => {
    transport.saveFileDialog.mockResolvedValue(null);
    await expect(saveJsonFile({})).resolves.toBeNull();
    expect(transport.invoke).not.toHaveBeenCalled();
  });

  it('opens a file by its path and names it by the last part', async () => {
    transport.openFileDialog.mockResolvedValue('C:\\Users\\me\\copy.json');
    transport.invoke.mockResolvedValue('{"pad": []}');
    await expect(openJsonFile()).resolves.toEqual({ fileName: 'copy.json', data: { pad: [] } });
    expect(transport.invoke).toHaveBeenCalledWith('read_text', { path: 'C:\\Users\\me\\copy.json' });
  });

  it.each<[string, () => void, string]>([
    ['text that is not JSON', () => transport.invoke.mockResolvedValue('{oops'), 'Файл не является корректным JSON'],
    ['a core failure', () => transport.invoke.mockRejectedValue('файл проекта превышает 32 МБ'), 'файл проекта превышает 32 МБ'],
  ])('fails an open with %s', async (_name, setup, message) => {
    transport.openFileDialog.mockResolvedValue('/a/b.json');
    setup();
    await expect(openJsonFile()).rejects.toSatisfy((e: unknown) => String(e instanceof Error ? e.message : e) === message);
  });
});
