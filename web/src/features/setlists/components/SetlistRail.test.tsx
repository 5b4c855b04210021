import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, test } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { renameSetlist, initialEditorState, type EditorState } from '../../../project';
import { sampleProject } from '../../../project/fixtures';
import { SetlistRail } from './SetlistRail';

function show() {
  let latest = initialEditorState(sampleProject(), {}, []);
  function Harness() {
    const [state, setState] = useState<EditorState>(latest);
    const [renaming, setRenaming] = useState<string | null>(null);
    latest = state;
    return (
      <SetlistRail
        project={state.project}
        currentSetlistId={state.setlistId}
        renamingSetlistId={renaming}
        onNewSetlist={() => {}}
        onOpenSetlist={() => {}}
        onMoveSetlist={() => {}}
        onRenameSetlist={(id, name) => setState((s) => renameSetlist(s, id, name))}
        onRenamingChange={setRenaming}
        onDeleteSetlist={() => {}}
      />
    );
  }
  render(
    <I18nProvider>
      <Harness />
    </I18nProvider>,
  );
  return { name: () => latest.project.setlists.find((s) => s.id === latest.setlistId)!.name };
}

describe('renaming a set list', () => {
  test.each([
    ['Enter keeps the typed name', 'Клуб', (field: HTMLElement) => fireEvent.keyDown(field, { key: 'Enter' }), 'Клуб'],
    ['leaving the field keeps it', 'Клуб', (field: HTMLElement) => fireEvent.blur(field), 'Клуб'],
    ['Escape drops it', 'Клуб', (field: HTMLElement) => fireEvent.keyDown(field, { key: 'Escape' }), null],
    ['a name of blanks is not kept', '   ', (field: HTMLElement) => fireEvent.keyDown(field, { key: 'Enter' }), null],
  ])('%s', (_name, typed, end, expected) => {
    const h = show();
    const before = h.name();
    fireEvent.click(screen.getByRole('button', { name: 'Переименовать' }));
    const field = screen.getByRole('textbox', { name: 'Переименовать' });
    fireEvent.change(field, { target: { value: typed } });
    end(field);
    expect(screen.queryByRole('textbox', { name: 'Переименовать' })).toBeNull();
    expect(h.name()).toBe(expected ?? before);
  });
});
