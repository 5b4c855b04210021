// The main view: the frame of top bar, notices, set lists, songs and the song editor, with the
// views loaded on first use above it. Its state and parts come from useFrame.

import { FrameOverlays } from './FrameOverlays';
import { FrameBody, FrameFooter, FrameNotices } from './FrameParts';
import { useFrame } from './useFrame';

export function App() {
  const f = useFrame();
  return (
    <div className="app-frame" aria-busy={f.playback.work?.running ? true : undefined}>
      <FrameNotices f={f} />
      <FrameBody f={f} />
      <FrameFooter f={f} />
      <FrameOverlays f={f} />
    </div>
  );
}
