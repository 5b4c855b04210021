import { useState } from 'react';
import { NoticeStrip, type NoticeAction } from '../components/ui/NoticeStrip';
import { useI18n } from '../i18n/useI18n';
import { saveTextFile, type StoredProjectProblem } from '../persistence';

const TEXT = {
  ru: {
    backup:
      'Сохранённый проект не удалось прочитать, поэтому открыта предыдущая автоматически сохранённая версия. Нечитаемые данные не удалены: они хранятся отдельно.',
    empty:
      'Сохранённый проект не удалось прочитать, а предыдущей версии нет. Нечитаемые данные не удалены: они хранятся отдельно. Сохраните их в файл или начните заново — старые данные останутся.',
    notKept:
      'Сохранённый проект не удалось прочитать. Отдельно сохранить его данные не удалось, поэтому они остаются на месте, а новые изменения не сохраняются. Сохраните эти данные в файл.',
    save: 'Сохранить в файл',
    startOver: 'Начать заново, сохранив старые данные',
    dismiss: 'Закрыть',
    saved: 'Файл сохранён.',
    failed: 'Не удалось сохранить файл: ',
  },
  en: {
    backup:
      'The saved project could not be read, so the previous autosaved version was opened. The unreadable data was not deleted: it is kept separately.',
    empty:
      'The saved project could not be read, and there is no previous version. The unreadable data was not deleted: it is kept separately. Save it to a file or start over — the old data stays.',
    notKept:
      'The saved project could not be read. Its data could not be kept separately, so it stays in place and new changes are not saved. Save this data to a file.',
    save: 'Save it to a file',
    startOver: 'Start over, keeping the old data',
    dismiss: 'Dismiss',
    saved: 'File saved.',
    failed: 'Could not save the file: ',
  },
} as const;

function fileName(now = new Date()): string {
  return `gigwarden-unreadable-project-${now.toISOString().slice(0, 10)}.json`;
}

/** What happened to a stored project that could not be read, with a way to save it and go on. */
export function ProjectRecoveryNotice({ problem, onDismiss }: { problem: StoredProjectProblem; onDismiss: () => void }) {
  const { lang } = useI18n();
  const text = TEXT[lang];
  const [saving, setSaving] = useState(false);
  const [outcome, setOutcome] = useState<string | null>(null);

  const save = async () => {
    setSaving(true);
    try {
      const path = await saveTextFile(problem.text, fileName());
      if (path !== null) setOutcome(text.saved);
    } catch (error) {
      setOutcome(text.failed + (error instanceof Error ? error.message : String(error)));
    } finally {
      setSaving(false);
    }
  };

  const message = problem.keptKey === null ? text.notKept : problem.opened === 'backup' ? text.backup : text.empty;
  const actions: NoticeAction[] = [{ label: text.save, onAction: () => void save(), busy: saving }];
  if (problem.keptKey !== null)
    actions.push({ label: problem.opened === 'empty' ? text.startOver : text.dismiss, onAction: onDismiss });
  return (
    <NoticeStrip
      className="recovery-notice"
      label="GIGWARDEN"
      message={outcome ? `${message} ${outcome}` : message}
      actions={actions}
    />
  );
}
