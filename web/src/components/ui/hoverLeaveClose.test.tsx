import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { useHoverLeaveClose } from './hoverLeaveClose';

function Popover({ delay, onClose }: { delay?: number; onClose: () => void }) {
  const hover = useHoverLeaveClose(onClose, delay);
  return (
    <div data-testid="popover" onMouseEnter={hover.onMouseEnter} onMouseLeave={hover.onMouseLeave}>
      menu
    </div>
  );
}

function Owner({ onClose }: { onClose: () => void }) {
  const [shown, setShown] = useState(true);
  return (
    <>
      <button onClick={() => setShown(false)}>away</button>
      {shown ? <Popover onClose={onClose} /> : null}
    </>
  );
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('hover leave close', () => {
  test('closes 900 ms after the pointer leaves unless it comes back', () => {
    const onClose = vi.fn();
    render(<Popover onClose={onClose} />);
    const popover = screen.getByTestId('popover');
    fireEvent.mouseLeave(popover);
    act(() => vi.advanceTimersByTime(600));
    fireEvent.mouseEnter(popover);
    act(() => vi.advanceTimersByTime(2000));
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.mouseLeave(popover);
    act(() => vi.advanceTimersByTime(899));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledOnce();
  });

  test('takes a longer delay and forgets the timer when its owner goes away', () => {
    const onClose = vi.fn();
    const { unmount } = render(<Popover delay={1600} onClose={onClose} />);
    fireEvent.mouseLeave(screen.getByTestId('popover'));
    act(() => vi.advanceTimersByTime(1599));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledOnce();
    unmount();

    const late = vi.fn();
    render(<Owner onClose={late} />);
    fireEvent.mouseLeave(screen.getByTestId('popover'));
    fireEvent.click(screen.getByText('away'));
    act(() => vi.advanceTimersByTime(5000));
    expect(late).not.toHaveBeenCalled();
  });
});
