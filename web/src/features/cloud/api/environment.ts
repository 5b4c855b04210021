// The page's own fetch, storage and the shell's sealing of secrets, for the clients the views build.

import { isDesktopShell, isProtectedSecret, protectSecret, unprotectSecret, webServiceBase } from '../../../lib/core';
import { CloudClient, type CloudEnvironment } from './client';
import type { SecretVault, SessionStore } from './session';

const unavailableStore: SessionStore = {
  getItem: () => null,
  setItem: () => {
    throw new Error('local storage unavailable');
  },
  removeItem: () => {},
};

function pageStore(): SessionStore {
  try {
    return window.localStorage ?? unavailableStore;
  } catch {
    return unavailableStore;
  }
}

const shellVault: SecretVault = { protect: protectSecret, unprotect: unprotectSecret, isProtected: isProtectedSecret };

export function pageEnvironment(): CloudEnvironment {
  return {
    fetch: (input, init) => window.fetch(input, init),
    store: pageStore(),
    vault: isDesktopShell ? shellVault : null,
  };
}

/** A client of the configured web service; bound to a share when a token is given. */
export function createCloudClient(shareToken: string | null = null): CloudClient {
  return new CloudClient(webServiceBase(), pageEnvironment(), shareToken);
}
