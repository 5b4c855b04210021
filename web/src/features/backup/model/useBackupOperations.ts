import { exportBackup, loadLegacyMidiPort, pickBackup } from '../../../persistence';
import { applyBackup, replaceProject, type BackupSections, type ParsedBackup, type Project } from '../../../project';
import type { EditorHandle } from '../../editor';

/** The three actions the frame offers the backup panel. */
export interface BackupOperations {
  project: Project;
  /** The saved path (a download's file name on a page), or null when the dialog was cancelled. */
  onExport: (sections: BackupSections) => Promise<string | null>;
  /** The file read and checked, or null when the dialog was cancelled. */
  onPickImport: () => Promise<ParsedBackup | null>;
  /** Replaces the chosen sections; throws with the text to show, leaving the project as it was. */
  onApplyImport: (file: ParsedBackup, sections: BackupSections) => Promise<void>;
}

export function useBackupOperations({ state, setState }: EditorHandle): BackupOperations {
  return {
    project: state.project,
    onExport: (sections) => exportBackup(state.project, sections),
    onPickImport: pickBackup,
    onApplyImport: async (file, sections) => {
      const restored = applyBackup(state.project, file, sections);
      setState((s) => replaceProject(s, restored, loadLegacyMidiPort()));
    },
  };
}
