import { render } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { AppIcon } from './AppIcon';
import { ICONS } from './icons';

describe('AppIcon', () => {
  test('draws all 64 icons; a titled icon is an image, an untitled one is hidden', () => {
    expect(Object.keys(ICONS)).toHaveLength(64);
    const { container } = render(
      <>
        <AppIcon name="play" title="Плей" className="big" />
        <AppIcon name="pause" />
      </>,
    );
    const [titled, plain] = Array.from(container.querySelectorAll('svg'));
    expect(titled.getAttribute('role')).toBe('img');
    expect(titled.getAttribute('aria-label')).toBe('Плей');
    expect(titled.getAttribute('class')).toBe('app-icon big');
    expect(plain.getAttribute('aria-hidden')).toBe('true');
    expect(plain.querySelector('path')?.getAttribute('d')).toBe(ICONS.pause);
  });

  test.each(['no-such-icon', 'constructor', ''])('an unknown name %j draws an empty icon of the same size', (name) => {
    const { container } = render(<AppIcon name={name} size={18} />);
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('18');
    expect(svg.querySelector('path')).toBeNull();
  });
});
