// Where the share dialog lives in the frame: opened at start by a page address carrying `share` (unless
// that token was received already), and by the group panel with the room's token or for publishing.

import { useCallback, useState } from 'react';
import { RECEIVED_SHARE_KEY, type RepertoireSharing } from '../model/sharing';
import { ShareDialog } from './ShareDialog';

interface Opened {
  token: string | null;
  groupCode: string | null;
}

export function receivedShareToken(): string | null {
  try {
    return window.localStorage.getItem(RECEIVED_SHARE_KEY);
  } catch {
    return null;
  }
}

function fromPageAddress(): Opened | null {
  const params = new URLSearchParams(window.location.search);
  const token = params.get('share');
  if (token === null || token === receivedShareToken()) return null;
  return { token, groupCode: params.get('group') };
}

function dropShareFromAddress(): void {
  const url = new URL(window.location.href);
  if (!url.searchParams.has('share')) return;
  url.searchParams.delete('share');
  window.history.replaceState(window.history.state, '', url);
}

export function useShareHost(sharing: RepertoireSharing) {
  const [opened, setOpened] = useState<Opened | null>(fromPageAddress);
  /** Opens the dialog: a token to receive it, none to publish. */
  const open = useCallback((token: string | null, groupCode: string | null = null) => setOpened({ token, groupCode }), []);
  const element =
    opened === null ? null : (
      <ShareDialog
        // A new token starts the dialog afresh.
        key={opened.token ?? 'publish'}
        sharing={sharing}
        token={opened.token}
        groupCode={opened.groupCode}
        onClose={() => {
          setOpened(null);
          dropShareFromAddress();
        }}
        onReceived={(token) => {
          try {
            window.localStorage.setItem(RECEIVED_SHARE_KEY, token);
          } catch {
            // The dialog may then open again for this token; nothing is lost.
          }
        }}
      />
    );
  return { open, element, opened: opened !== null };
}
