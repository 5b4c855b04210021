import { useRef, useState } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { useI18n } from '../../../i18n/useI18n';
import type { Setlist } from '../../../project';

interface Props {
  setlist: Setlist;
  /** The mode in force (the selection, else the default, else the first). */
  activeModeId: string | null;
  onSelect: (modeId: string) => void;
  onAdd: (name: string) => void;
  onDelete: () => void;
}

export function SetlistModeBar({ setlist, activeModeId, onSelect, onAdd, onDelete }: Props) {
  const { t } = useI18n();
  const modes = setlist.modes ?? [];
  const [naming, setNaming] = useState<string | null>(null);
  const addRef = useRef<HTMLButtonElement>(null);
  const active = modes.find((m) => m.id === activeModeId);

  const closeField = () => {
    setNaming(null);
    // The field goes away; its key takes the focus back.
    requestAnimationFrame(() => addRef.current?.focus());
  };
  const confirm = () => {
    if (naming === null || naming.trim() === '') return;
    onAdd(naming);
    closeField();
  };

  return (
    <div className="mode-bar" role="group" aria-label={t('setlistMode')}>
      {naming === null ? (
        <>
          {modes.length > 0 ? (
            <select
              className="mode-bar-select"
              aria-label={t('setlistMode')}
              title={active?.name}
              value={active?.id ?? ''}
              onChange={(event) => onSelect(event.target.value)}
            >
              {modes.map((mode) => (
                <option key={mode.id} value={mode.id}>
                  {mode.name}
                </option>
              ))}
            </select>
          ) : null}
          <button
            ref={addRef}
            type="button"
            className="compact"
            aria-label={t('addMode')}
            title={t('addMode')}
            onClick={() => setNaming(t('rehearsal'))}
          >
            <AppIcon name="add" size={16} />
          </button>
          {active ? (
            <button
              type="button"
              className="compact danger"
              aria-label={t('deleteMode')}
              title={t('deleteMode')}
              onClick={onDelete}
            >
              <AppIcon name="delete" size={16} />
            </button>
          ) : null}
        </>
      ) : (
        <>
          <input
            className="mode-bar-name"
            aria-label={t('modeNamePrompt')}
            value={naming}
            autoFocus
            onFocus={(event) => event.currentTarget.select()}
            onChange={(event) => setNaming(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') confirm();
              else if (event.key === 'Escape') closeField();
            }}
          />
          <button type="button" className="compact" disabled={naming.trim() === ''} onClick={confirm}>
            {t('add')}
          </button>
          <button type="button" className="compact" onClick={closeField}>
            {t('cancel')}
          </button>
        </>
      )}
    </div>
  );
}
