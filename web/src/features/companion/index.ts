// The companion application: its command client, the status loop and its texts.
export type * from './model/types';
