// Presets: device profiles and preset messages, routes to MIDI ports and companion racks, the
// preset transports and the block preset controller.
export type * from './model/types';
