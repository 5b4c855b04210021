import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { HelpHint } from './HelpHint';

const summary = () => screen.getByRole('group').querySelector('summary')!;

describe('help hint', () => {
  test('opens its popover inside the enclosing dialog and describes the summary by it', () => {
    render(
      <div role="dialog" data-testid="dialog">
        <HelpHint title="Медиатека" content="Здесь хранятся копии" />
      </div>,
    );
    fireEvent.click(summary());
    const popover = screen.getByRole('tooltip');
    expect(screen.getByTestId('dialog').contains(popover)).toBe(true);
    expect(summary().getAttribute('aria-expanded')).toBe('true');
    expect(summary().getAttribute('aria-describedby')).toBe(popover.id);
    fireEvent.click(summary());
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  test('Escape closes it first, stops there and returns focus to the summary', () => {
    let pageSawEscape = false;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') pageSawEscape = true;
    };
    window.addEventListener('keydown', onKey);
    try {
      render(<HelpHint title="Подсказка" content="текст" />);
      fireEvent.click(summary());
      fireEvent.keyDown(window, { key: 'Escape' });
      expect(screen.queryByRole('tooltip')).toBeNull();
      expect(pageSawEscape).toBe(false);
      expect(document.activeElement).toBe(summary());
    } finally {
      window.removeEventListener('keydown', onKey);
    }
  });

  test('scrolling inside the popover keeps it open; a press or scroll outside closes it', () => {
    render(
      <div>
        <HelpHint title="Подсказка" content="текст" />
        <p data-testid="outside">page</p>
      </div>,
    );
    fireEvent.click(summary());
    fireEvent.scroll(screen.getByRole('tooltip'));
    expect(screen.queryByRole('tooltip')).not.toBeNull();
    fireEvent.pointerDown(screen.getByRole('tooltip'));
    expect(screen.queryByRole('tooltip')).not.toBeNull();
    fireEvent.scroll(screen.getByTestId('outside'));
    expect(screen.queryByRole('tooltip')).toBeNull();

    fireEvent.click(summary());
    fireEvent.pointerDown(screen.getByTestId('outside'));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});
