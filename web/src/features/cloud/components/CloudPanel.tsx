// The data tab's cloud panel: sign-in, the repertoire sync, the storage account, the restore card,
// the progress, the notice and the error. Texts from the web service are shown as text only.

import { useMemo } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { useConfirmation } from '../../../components/ui/ConfirmationProvider';
import { useI18n } from '../../../i18n/useI18n';
import { invokeCommand } from '../../../lib/core';
import type { Project } from '../../../project';
import type { CloudClient } from '../api/client';
import { createCloudClient, pageEnvironment } from '../api/environment';
import { coreFiles, type CloudFiles } from '../api/files';
import type { SessionStore } from '../api/session';
import { providerInError, useCloudPanel, type CloudPanelModel } from '../model/useCloudPanel';
import { StorageArea } from './StorageArea';
import { ProgressBox, SyncArea, SyncDialogs } from './SyncArea';
import '../cloud.css';

export interface CloudPanelProps {
  project: Project;
  audioFolder: string;
  /** The folder row's choice: sets the library folder; undefined when cancelled. */
  chooseFolder: () => Promise<string | undefined>;
  /** Replaces the project; answers it as migrated. */
  onRepertoireChanged: (project: Project) => Project;
  onLibraryChanged: () => void;
  /** Tests hand in their own service, core, storage and browser. */
  client?: CloudClient;
  files?: CloudFiles;
  store?: SessionStore;
  openExternal?: (url: string) => Promise<void>;
}

const openExternal = async (url: string) => {
  await invokeCommand('open_external_url', { url });
};

function SignInForm({ model }: { model: CloudPanelModel }) {
  const { t } = useI18n();
  const { state, update, askCode, signIn, otherEmail } = model;
  const busy = state.action !== null;
  if (state.pendingEmail === null) {
    return (
      <form
        className="cloud-signin"
        onSubmit={(event) => {
          event.preventDefault();
          void askCode();
        }}
      >
        <label>
          <span>{t('cloudEmailLabel')}</span>
          <input
            type="email"
            required
            disabled={busy}
            autoComplete="email"
            placeholder="name@example.com"
            value={state.emailInput}
            onChange={(event) => update({ emailInput: event.target.value })}
          />
        </label>
        <button type="submit" className="primary" disabled={busy}>
          {state.action === 'code' ? t('cloudSendingCode') : t('cloudAskCode')}
        </button>
      </form>
    );
  }
  return (
    <form
      className="cloud-signin"
      onSubmit={(event) => {
        event.preventDefault();
        void signIn();
      }}
    >
      <label>
        <span>{t('cloudCodeLabel')}</span>
        <input
          type="text"
          inputMode="numeric"
          autoComplete="one-time-code"
          required
          autoFocus
          disabled={busy}
          placeholder="000000"
          value={state.codeInput}
          onChange={(event) => update({ codeInput: event.target.value })}
        />
      </label>
      <button type="submit" className="primary" disabled={busy}>
        {state.action === 'signin' ? t('cloudSigningIn') : t('cloudSignIn')}
      </button>
      <button type="button" disabled={busy} onClick={otherEmail}>
        {t('cloudOtherEmail')}
      </button>
    </form>
  );
}

function RestoreCard({ model }: { model: CloudPanelModel }) {
  const { lang } = useI18n();
  const { state, restore } = model;
  const en = lang === 'en';
  return (
    <section
      className="cloud-card cloud-restore"
      aria-label={en ? 'Missing files found in the cloud' : 'В облаке найдены недостающие файлы'}
    >
      <strong>{en ? 'Missing files found in the cloud' : 'В облаке найдены недостающие файлы'}</strong>
      <p className="cloud-names">{state.restorable.map((e) => e.fileName).join(', ')}</p>
      <button type="button" disabled={state.restoring !== null} onClick={() => void restore()}>
        {state.restoring
          ? `${state.restoring.current}/${state.restoring.total}`
          : en
            ? 'Download to library'
            : 'Скачать в медиатеку'}
      </button>
    </section>
  );
}

function Messages({ model }: { model: CloudPanelModel }) {
  const { t } = useI18n();
  const { state, connectProvider } = model;
  const provider = state.error ? providerInError(state.error) : null;
  return (
    <>
      {state.notice ? (
        <p className="cloud-notice" role="status">
          {state.notice}
        </p>
      ) : null}
      {provider ? (
        <button type="button" disabled={state.storageBusy} onClick={() => void connectProvider(provider.kind)}>
          {`${t('ownStorageReconnectProvider')} ${provider.name}`}
        </button>
      ) : null}
      {state.error ? (
        <p className="cloud-error" role="alert">
          {state.error}
        </p>
      ) : null}
    </>
  );
}

export function CloudPanel(props: CloudPanelProps) {
  const { t, lang } = useI18n();
  const confirm = useConfirmation();
  const client = useMemo(() => props.client ?? createCloudClient(), [props.client]);
  const store = useMemo(() => props.store ?? pageEnvironment().store, [props.store]);
  const model = useCloudPanel({
    client,
    files: props.files ?? coreFiles,
    store,
    t,
    lang,
    project: props.project,
    audioFolder: props.audioFolder,
    chooseFolder: props.chooseFolder,
    replaceProject: props.onRepertoireChanged,
    libraryChanged: props.onLibraryChanged,
    openExternal: props.openExternal ?? openExternal,
    confirm: ({ title, message, confirmLabel }) => confirm({ title, description: message, confirmLabel }),
  });
  const { state } = model;
  const account = state.account;
  return (
    <details className="cloud-panel" open>
      <summary className="cloud-head">
        <AppIcon name="cloud-sync" />
        <span className="cloud-title">{t('cloudMethodTitle')}</span>
        {account ? <span className="cloud-email">{account.email}</span> : null}
        <span className={account ? 'cloud-status is-on' : 'cloud-status'}>
          {account ? t('cloudMethodConnected') : t('cloudMethodDisconnected')}
        </span>
      </summary>
      <div className="cloud-body">
        {account ? (
          <div className="cloud-account">
            <span>{account.email}</span>
            <button type="button" onClick={() => void model.signOut()}>
              {t('cloudSignOut')}
            </button>
          </div>
        ) : (
          <SignInForm model={model} />
        )}
        {account ? <SyncArea model={model} /> : null}
        {account ? <StorageArea model={model} /> : null}
        {account && props.audioFolder !== '' && state.restorable.length > 0 ? <RestoreCard model={model} /> : null}
        {state.progress ? <ProgressBox progress={state.progress} /> : null}
        <Messages model={model} />
      </div>
      <SyncDialogs model={model} />
    </details>
  );
}
