import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../i18n/I18nProvider';
import { ConfirmationProvider, useConfirmation } from './ConfirmationProvider';

let confirm: ReturnType<typeof useConfirmation>;

function Catch() {
  confirm = useConfirmation();
  return <button>page button</button>;
}

function mount(extra?: ReactNode) {
  const root = document.createElement('div');
  root.id = 'root';
  document.body.appendChild(root);
  return render(
    <I18nProvider>
      <ConfirmationProvider>
        <Catch />
        {extra}
      </ConfirmationProvider>
    </I18nProvider>,
    { container: root },
  );
}

const dialogs = () => screen.queryAllByRole('alertdialog');
const ask = (title: string) => {
  let answer!: Promise<boolean>;
  act(() => {
    answer = confirm({ title, name: 'Песня' });
  });
  return answer;
};

beforeEach(() => {
  document.getElementById('root')?.remove();
});

afterEach(() => {
  document.getElementById('root')?.remove();
});

describe('confirmation queue', () => {
  test('shows one dialog at a time and answers in the order asked', async () => {
    mount();
    const first = ask('Удалить блок');
    const second = ask('Удалить режим');

    expect(dialogs()).toHaveLength(1);
    expect(screen.getByRole('alertdialog').textContent).toContain('Удалить блок');
    expect(document.activeElement?.textContent).toBe('Отмена');

    fireEvent.click(screen.getByText('Отмена'));
    await expect(first).resolves.toBe(false);
    expect(screen.getByRole('alertdialog').textContent).toContain('Удалить режим');
    expect(document.activeElement?.textContent).toBe('Отмена');

    fireEvent.click(screen.getByText('Удалить'));
    await expect(second).resolves.toBe(true);
    expect(dialogs()).toHaveLength(0);
  });

  test('a double click answers only the dialog it was made on', async () => {
    mount();
    const first = ask('Первый');
    const second = ask('Второй');
    const accept = screen.getByText('Удалить');
    act(() => {
      accept.click();
      accept.click();
    });
    await expect(first).resolves.toBe(true);
    expect(screen.getByRole('alertdialog').textContent).toContain('Второй');
    fireEvent.click(screen.getByText('Отмена'));
    await expect(second).resolves.toBe(false);
  });

  test('waiting entries resolve false when the provider goes away', async () => {
    const view = mount();
    const first = ask('Первый');
    const second = ask('Второй');
    view.unmount();
    await expect(first).resolves.toBe(false);
    await expect(second).resolves.toBe(false);
  });

  test('useConfirmation outside the provider is a programming error', () => {
    expect(() => renderHook(() => useConfirmation())).toThrow('useConfirmation outside ConfirmationProvider');
  });
});

describe('confirmation dialog', () => {
  test('makes the page inert while open and gives focus back afterwards', async () => {
    mount();
    const pageButton = screen.getByText('page button');
    pageButton.focus();
    const answer = ask('Удалить');
    const root = document.getElementById('root')!;
    expect(root.hasAttribute('inert')).toBe(true);
    fireEvent.click(screen.getByText('Отмена'));
    await answer;
    expect(root.hasAttribute('inert')).toBe(false);
    expect(document.activeElement).toBe(pageButton);
  });

  test('Escape cancels only this dialog and never reaches the page', async () => {
    const onPageKey = vi.fn();
    window.addEventListener('keydown', onPageKey);
    try {
      mount();
      const first = ask('Первый');
      ask('Второй');
      fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
      await expect(first).resolves.toBe(false);
      expect(screen.getByRole('alertdialog').textContent).toContain('Второй');
      expect(onPageKey).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', onPageKey);
    }
  });

  test('Tab and Shift+Tab cycle through the dialog buttons only', () => {
    mount();
    ask('Удалить');
    const cancel = screen.getByText('Отмена');
    const accept = screen.getByText('Удалить', { selector: 'button' });
    fireEvent.keyDown(cancel, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(accept);
    fireEvent.keyDown(accept, { key: 'Tab' });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(cancel, { key: 'Tab' });
    expect(document.activeElement).toBe(accept);
  });

  test('a click on the scrim cancels, a click inside the dialog does not', async () => {
    mount();
    const answer = ask('Удалить');
    const dialog = screen.getByRole('alertdialog');
    fireEvent.click(dialog);
    expect(dialogs()).toHaveLength(1);
    fireEvent.click(dialog.parentElement!);
    await expect(answer).resolves.toBe(false);
  });

  test('names the dialog by its title, describes it by its description and renders outside text as text', () => {
    mount();
    act(() => {
      void confirm({ title: 'Удалить дорожку', name: '<b>stem</b>', description: 'Нельзя отменить.', confirmLabel: 'Убрать' });
    });
    const dialog = screen.getByRole('alertdialog', { name: 'Удалить дорожку' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(dialog.getAttribute('aria-describedby')!)?.textContent).toBe('Нельзя отменить.');
    expect(dialog.querySelector('strong')?.textContent).toBe('<b>stem</b>');
    expect(screen.getByText('Убрать', { selector: 'button' })).toBeTruthy();
  });
});
