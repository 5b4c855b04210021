export { DeleteSetlistDialog } from './components/DeleteSetlistDialog';
export { SetlistModeBar } from './components/SetlistModeBar';
export { SetlistRail } from './components/SetlistRail';
export { useSetlistActions, type SetlistActions } from './model/useSetlistActions';
