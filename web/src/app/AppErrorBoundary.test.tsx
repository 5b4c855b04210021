import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { AppErrorBoundary } from './AppErrorBoundary';

function Broken(): never {
  throw new Error('view exploded');
}

const RESTORE = 'Восстановить предыдущую версию';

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
    localStorage.setItem('tennowick-data-v1', '{"v":"current"}');
    localStorage.setItem('tennowick-data-v1-backup', '{"v":"previous"}');
    const reload = renderBroken();
    fireEvent.click(screen.getByText(RESTORE));
    expect(localStorage.getItem('tennowick-data-v1')).toBe('{"v":"previous"}');
    expect(reload).toHaveBeenCalledOnce();
  });

  test('a backup that is not JSON changes nothing and stays on the error screen', () => {
    localStorage.setItem('tennowick-data-v1', '{"v":"current"}');
    localStorage.setItem('tennowick-data-v1-backup', 'not json');
    const reload = renderBroken();
    fireEvent.click(screen.getByText(RESTORE));
    expect(localStorage.getItem('tennowick-data-v1')).toBe('{"v":"current"}');
    expect(reload).not.toHaveBeenCalled();
    expect(screen.getByText('Что-то сломалось')).toBeTruthy();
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
