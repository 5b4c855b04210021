import { pluralFormIndex } from '../../i18n/dictionary';

export function pluralRu(n: number, forms: readonly [string, string, string]): string {
  return `${n} ${forms[pluralFormIndex('ru', n)]}`;
}

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

export function formatFileSize(bytes: number): string {
  if (bytes < KB) return `${bytes} Б`;
  if (bytes < MB) return `${Math.ceil(bytes / KB)} КБ`;
  if (bytes < GB) return `${Math.ceil(bytes / MB)} МБ`;
  return `${(bytes / GB).toFixed(1)} ГБ`;
}
