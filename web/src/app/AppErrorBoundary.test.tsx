import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { sampleProject } from '../project/fixtures';
import { AppErrorBoundary } from './AppErrorBoundary';

function Broken(): never {
  throw new Error('view exploded');
}

const RESTORE = 'Восстановить предыдущую версию';

function titled(title: string): string {
  const p = sampleProject();
  p.tracks.t1.title = title;
  return JSON.stringify(p);
}
const CURRENT = titled('Current');
const PREVIOUS = titled('Previous');

function renderBroken() {
  const reload = vi.fn();
  render(
    <AppErrorBoundary reload={reload}>
      <Broken />
    </AppErrorBoundary>,
  );
  return reload;
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('error screen', () => {
  test('replaces the tree and offers only a reload when no backup is stored', () => {
    localStorage.setItem('tennowick-data-v1', '{"tracks":{}}');
    const reload = renderBroken();
    expect(screen.getByRole('heading').textContent).toBe('Что-то сломалось');
    expect(screen.getByText('view exploded').tagName).toBe('PRE');
    expect(screen.queryByText(RESTORE)).toBeNull();
    fireEvent.click(screen.getByText('Перезагрузить'));
    expect(reload).toHaveBeenCalledOnce();
  });

  test('restores the previous autosave and reloads', () => {
    localStorage.setItem('tennowick-data-v1', CURRENT);
    localStorage.setItem('tennowick-data-v1-backup', PREVIOUS);
    const reload = renderBroken();
    fireEvent.click(screen.getByText(RESTORE));
    expect(localStorage.getItem('tennowick-data-v1')).toBe(PREVIOUS);
    expect(reload).toHaveBeenCalledOnce();
  });

  // A restore button that does nothing would leave the musician reloading into the same failure.
  test.each([
    ['not JSON', 'not json'],
    ['a set list without its song list', JSON.stringify({ ...sampleProject(), setlists: [{ id: 's', name: 'S' }] })],
  ])('a backup that cannot be opened (%s) is not offered and changes nothing', (_name, backup) => {
    localStorage.setItem('tennowick-data-v1', CURRENT);
    localStorage.setItem('tennowick-data-v1-backup', backup);
    const reload = renderBroken();
    expect(screen.queryByText(RESTORE)).toBeNull();
    expect(localStorage.getItem('tennowick-data-v1')).toBe(CURRENT);
    expect(localStorage.getItem('tennowick-data-v1-backup')).toBe(backup);
    expect(reload).not.toHaveBeenCalled();
  });

  test('a thrown value that is not an Error is shown as text', () => {
    function ThrowsValue(): never {
      throw { code: 7 };
    }
    render(
      <AppErrorBoundary>
        <ThrowsValue />
      </AppErrorBoundary>,
    );
    expect(screen.getByText('{"code":7}')).toBeTruthy();
  });
});
