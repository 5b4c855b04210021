export { SongColumn } from './components/SongColumn';
export { TrackPicker } from './components/TrackPicker';
export { useSongActions, type SongActions } from './model/useSongActions';
