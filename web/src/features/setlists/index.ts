export { DeleteSetlistDialog } from './components/DeleteSetlistDialog';
export { SetlistRail } from './components/SetlistRail';
export { useSetlistActions, type SetlistActions } from './model/useSetlistActions';
