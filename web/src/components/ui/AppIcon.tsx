import { ICONS } from './icons';

interface Props {
  name: string;
  title?: string;
  className?: string;
  size?: number;
}

export function AppIcon({ name, title, className, size = 20 }: Props) {
  const path: string | undefined = Object.prototype.hasOwnProperty.call(ICONS, name)
    ? ICONS[name as keyof typeof ICONS]
    : undefined;
  return (
    <svg
      className={className ? `app-icon ${className}` : 'app-icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      role={title ? 'img' : undefined}
      aria-label={title}
      aria-hidden={title ? undefined : true}
      focusable="false"
    >
      {title ? <title>{title}</title> : null}
      {path ? <path d={path} /> : null}
    </svg>
  );
}
