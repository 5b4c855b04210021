import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { parseBackup, type ParsedBackup } from '../../../project';
import { sampleProject } from '../../../project/fixtures';
import { BackupFilePanel } from './BackupFilePanel';

function file(data: Record<string, unknown>): ParsedBackup {
  return { fileName: 'copy.json', ...parseBackup(data) };
}

function mount(overrides: Partial<Parameters<typeof BackupFilePanel>[0]> = {}) {
  const ops = {
    project: sampleProject(),
    onExport: vi.fn(async () => '/home/me/copy.json' as string | null),
    onPickImport: vi.fn(async () => null as ParsedBackup | null),
    onApplyImport: vi.fn(async () => {}),
    ...overrides,
  };
  render(
    <I18nProvider>
      <BackupFilePanel {...ops} />
    </I18nProvider>,
  );
  return ops;
}

const box = (name: RegExp) => screen.getByRole('checkbox', { name }) as HTMLInputElement;
const click = (name: string) => act(async () => fireEvent.click(screen.getByRole('button', { name })));

describe('backup file panel', () => {
  test('a picked file offers only its sections; a failed restore keeps file and choice, a good one starts over', async () => {
    const legacy = file({ effects: [], effectGroups: [], pad: ['p1', 'p2'] });
    const onApplyImport = vi.fn().mockRejectedValueOnce(new Error('Данные в выбранных разделах повреждены или несовместимы'));
    const ops = mount({ onPickImport: vi.fn(async () => legacy), onApplyImport });
    expect(box(/Сеты и песни/).checked).toBe(true);

    await click('Выбрать копию…');
    expect(screen.getByText('copy.json')).toBeTruthy();
    expect(screen.getByText('Старая копия — совместимый формат')).toBeTruthy();
    expect([box(/Сеты и песни/), box(/Пресеты/)].map((b) => [b.checked, b.disabled])).toEqual([
      [false, true],
      [false, true],
    ]);
    expect(box(/Педалборд \(2\)/).checked).toBe(true);
    expect((screen.getByRole('button', { name: 'Создать копию…' }) as HTMLButtonElement).disabled).toBe(true);

    await click('Заменить выбранное');
    expect(within(screen.getByRole('alert')).getByText('Данные в выбранных разделах повреждены или несовместимы')).toBeTruthy();
    expect(screen.getByText('copy.json')).toBeTruthy();
    expect(box(/Модификации/).checked).toBe(true);

    await click('Заменить выбранное');
    expect(onApplyImport).toHaveBeenLastCalledWith(legacy, { songs: false, presets: false, mods: true, pad: true });
    expect(screen.queryByText('copy.json')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Выбранные разделы восстановлены');
    expect(box(/Сеты и песни/).checked).toBe(true);
    expect(ops.onExport).not.toHaveBeenCalled();
  });

  test.each<[string, () => Promise<string | null>, string | null]>([
    ['a saved file', async () => '/home/me/copy.json', 'Резервная копия сохранена'],
    ['a cancelled dialog', async () => null, null],
    ['a failure of the core', () => Promise.reject('файл проекта превышает 32 МБ'), 'файл проекта превышает 32 МБ'],
  ])('export with %s', async (_name, onExport, shown) => {
    mount({ onExport: vi.fn(onExport) });
    fireEvent.click(box(/Пресеты/));
    await click('Создать копию…');
    const notice = screen.queryByRole('status') ?? screen.queryByRole('alert');
    expect(notice?.textContent ?? null).toBe(shown);
  });
});
