export { EditorColumn } from './components/EditorColumn';
export { trackBpmText, trackSignature } from './model/trackText';
export { useEditorState, type EditorHandle } from './model/useEditorState';
export { EditorTimeline } from './components/EditorTimeline';
export { TrackHead } from './components/TrackHead';
