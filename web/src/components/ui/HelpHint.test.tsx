import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';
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

describe('help hint placement', () => {
  afterEach(() => vi.restoreAllMocks());

  // Window 1000 x 800; the popover measures 300 x 200.
  test.each([
    ['below, right-aligned to the summary', { top: 100, bottom: 122, right: 500 }, { top: 130, left: 200 }],
    ['above when there is no room below', { top: 700, bottom: 722, right: 500 }, { top: 492, left: 200 }],
    ['kept 12 px from the edges', { top: 650, bottom: 672, right: 150 }, { top: 442, left: 12 }],
    ['never above the top margin', { top: 100, bottom: 700, right: 990 }, { top: 12, left: 688 }],
  ])('%s', (_name, anchor, expected) => {
    Object.defineProperty(window, 'innerWidth', { value: 1000, configurable: true });
    Object.defineProperty(window, 'innerHeight', { value: 800, configurable: true });
    vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(300);
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(200);
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
      ...anchor,
      left: anchor.right - 22,
      width: 22,
      height: anchor.bottom - anchor.top,
      x: anchor.right - 22,
      y: anchor.top,
      toJSON: () => ({}),
    } as DOMRect);
    render(<HelpHint title="Подсказка" content="текст" />);
    fireEvent.click(summary());
    const style = screen.getByRole('tooltip').style;
    expect({ top: parseFloat(style.top), left: parseFloat(style.left) }).toEqual(expected);
  });
});
