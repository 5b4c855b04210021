import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../i18n/I18nProvider';
import { Dialog } from './Dialog';
import { Menu } from './Menu';

function mount(ui: React.ReactNode) {
  const root = document.createElement('div');
  root.id = 'root';
  document.body.appendChild(root);
  return render(<I18nProvider>{ui}</I18nProvider>, { container: root });
}

const focused = () => document.activeElement;

beforeEach(() => {
  document.getElementById('root')?.remove();
});

afterEach(() => {
  document.getElementById('root')?.remove();
});

describe('menu', () => {
  // A list whose rows remove themselves from their own menu, as "remove from set" does.
  function Rows() {
    const [rows, setRows] = useState(['a', 'b']);
    return (
      <ul>
        {rows.map((row) => (
          <li key={row}>
            <Menu
              label={`more ${row}`}
              items={[{ label: `remove ${row}`, onSelect: () => setRows((r) => r.filter((x) => x !== row)) }]}
            >
              …
            </Menu>
          </li>
        ))}
      </ul>
    );
  }

  test('an action that removes its own row leaves the focus in the list, not on the page', async () => {
    vi.useFakeTimers();
    try {
      mount(<Rows />);
      const key = screen.getByRole('button', { name: 'more a' });
      key.focus();
      fireEvent.keyDown(key, { key: 'ArrowDown' });
      expect(focused()?.textContent).toBe('remove a');
      fireEvent.click(focused()!);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(200);
      });
      expect(screen.queryByRole('button', { name: 'more a' })).toBeNull();
      expect(focused()).toBe(screen.getByRole('button', { name: 'more b' }));
    } finally {
      vi.useRealTimers();
    }
  });

  test('Escape inside a menu in a dialog closes the menu alone', async () => {
    const onClose = vi.fn();
    mount(
      <Dialog title="С меню" onClose={onClose}>
        <Menu label="actions" items={[{ label: 'one', onSelect: () => {} }]}>
          …
        </Menu>
      </Dialog>,
    );
    const key = screen.getByRole('button', { name: 'actions' });
    fireEvent.click(key);
    await waitFor(() => expect(focused()?.textContent).toBe('one'));
    fireEvent.keyDown(focused()!, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(focused()).toBe(key);
    expect(onClose).not.toHaveBeenCalled();
  });
});
