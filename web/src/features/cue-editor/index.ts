// The MIDI cue editor of a song: the cue strip, one card per cue, and the cues as text commands.
export { MidiCueEditor, type MidiCueEditorProps, type SongPedalChoice } from './components/MidiCueEditor';
export { addCue, snapCueTime, songLayout } from './model/cueEditor';
