import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../i18n/I18nProvider';
import { Dialog } from './Dialog';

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

// A settings-like dialog that opens a second one over itself.
function Nested() {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <>
      <button onClick={() => setOuter(true)}>open outer</button>
      {outer ? (
        <Dialog title="Outer" onClose={() => setOuter(false)}>
          <input aria-label="outer field" />
          <button onClick={() => setInner(true)}>open inner</button>
          {inner ? (
            <Dialog title="Inner" onClose={() => setInner(false)}>
              <button>inner action</button>
            </Dialog>
          ) : null}
        </Dialog>
      ) : null}
    </>
  );
}

describe('dialog', () => {
  test('takes the focus, keeps Tab inside over head, body and foot, and gives it back on Escape', () => {
    function One() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>opener</button>
          {open ? (
            <Dialog title="Одно" onClose={() => setOpen(false)} footer={<button>foot</button>}>
              <input aria-label="field" />
            </Dialog>
          ) : null}
        </>
      );
    }
    mount(<One />);
    const opener = screen.getByText('opener');
    opener.focus();
    fireEvent.click(opener);
    expect(focused()).toBe(screen.getByLabelText('field'));
    const order = ['foot', 'Закрыть', 'field', 'foot'];
    for (const name of order) {
      fireEvent.keyDown(focused()!, { key: 'Tab' });
      expect(focused()?.textContent || focused()?.getAttribute('aria-label')).toBe(name);
    }
    fireEvent.keyDown(focused()!, { key: 'Tab', shiftKey: true });
    expect(focused()).toBe(screen.getByLabelText('field'));
    fireEvent.keyDown(focused()!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(focused()).toBe(opener);
    expect(document.getElementById('root')!.hasAttribute('inert')).toBe(false);
  });

  test('Tab passes over what a closed details holds and into it once it is open', () => {
    mount(
      <Dialog title="Свёрнутое" onClose={() => {}} showClose={false}>
        <button>before</button>
        <details>
          <summary>more</summary>
          <input aria-label="inside" />
          <details open>
            <summary>deeper</summary>
            <button>deep</button>
          </details>
        </details>
        <button>after</button>
      </Dialog>,
    );
    const walk = () => {
      const names: string[] = [];
      for (let i = 0; i < 4; i++) {
        fireEvent.keyDown(focused()!, { key: 'Tab' });
        names.push(focused()?.textContent || focused()?.getAttribute('aria-label') || '');
      }
      return names;
    };
    expect(focused()?.textContent).toBe('before');
    expect(walk()).toEqual(['more', 'after', 'before', 'more']);
    (focused()!.parentElement as HTMLDetailsElement).open = true;
    expect(walk()).toEqual(['inside', 'deeper', 'deep', 'after']);
  });

  test('a dialog over a dialog: Escape closes the upper one only, and the lower one works again', () => {
    mount(<Nested />);
    fireEvent.click(screen.getByText('open outer'));
    const outer = screen.getByRole('dialog', { name: 'Outer' });
    const openInner = screen.getByText('open inner');
    openInner.focus();
    fireEvent.click(openInner);
    const outerLayer = outer.parentElement!;
    expect(outerLayer.hasAttribute('inert')).toBe(true);
    expect(focused()?.textContent).toBe('inner action');

    fireEvent.keyDown(focused()!, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Inner' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Outer' })).toBe(outer);
    expect(outerLayer.hasAttribute('inert')).toBe(false);
    expect(focused()).toBe(openInner);
    expect(document.getElementById('root')!.hasAttribute('inert')).toBe(true);
  });

  test('with the focus lost to the page, Tab comes back into the uppermost dialog and Escape closes it alone', () => {
    mount(<Nested />);
    fireEvent.click(screen.getByText('open outer'));
    fireEvent.click(screen.getByText('open inner'));
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Tab', shiftKey: true });
    expect(focused()?.textContent).toBe('inner action');
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Inner' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Outer' })).toBeTruthy();
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  test('a click on the scrim closes, a click inside does not', () => {
    const onClose = vi.fn();
    mount(
      <Dialog title="Скрим" onClose={onClose}>
        <p>inside</p>
      </Dialog>,
    );
    fireEvent.click(screen.getByText('inside'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('dialog').parentElement!);
    expect(onClose).toHaveBeenCalledOnce();
  });
});
