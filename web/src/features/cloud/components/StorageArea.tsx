// The cloud that holds the project and its audio: an S3 bucket of the user's own, or a provider
// connected through the web service's OAuth pages; emptying and disconnecting it.

import { useI18n } from '../../../i18n/useI18n';
import type { StorageKind } from '../api/client';
import { S3_PRESETS, type CloudPanelModel } from '../model/useCloudPanel';

const PROVIDER_NAMES: Record<string, string> = { yandex_disk: 'Яндекс Диск', google_drive: 'Google Drive' };

function S3FormView({ model }: { model: CloudPanelModel }) {
  const { t } = useI18n();
  const { state, update, saveS3 } = model;
  const form = state.s3;
  const set = (patch: Partial<typeof form>) => update({ s3: { ...latestForm(model), ...patch } });
  return (
    <form
      className="cloud-s3"
      onSubmit={(event) => {
        event.preventDefault();
        void saveS3();
      }}
    >
      <div className="cloud-presets">
        {S3_PRESETS.map((preset) => (
          <button
            key={preset.label}
            type="button"
            disabled={state.storageBusy}
            onClick={() => set({ endpoint: preset.endpoint, region: preset.region })}
          >
            {preset.label}
          </button>
        ))}
      </div>
      <label className="cloud-s3-endpoint">
        <span>{t('ownStorageEndpoint')}</span>
        <input type="url" required value={form.endpoint} onChange={(e) => set({ endpoint: e.target.value })} />
      </label>
      <label>
        <span>{t('ownStorageRegion')}</span>
        <input type="text" required value={form.region} onChange={(e) => set({ region: e.target.value })} />
      </label>
      <label>
        <span>{t('ownStorageBucket')}</span>
        <input type="text" required value={form.bucket} onChange={(e) => set({ bucket: e.target.value })} />
      </label>
      <label>
        <span>Access key</span>
        <input
          type="text"
          required
          autoComplete="off"
          value={form.accessKey}
          onChange={(e) => set({ accessKey: e.target.value })}
        />
      </label>
      <label>
        <span>Secret key</span>
        <input
          type="password"
          required
          autoComplete="new-password"
          value={form.secretKey}
          onChange={(e) => set({ secretKey: e.target.value })}
        />
      </label>
      <p className="cloud-hint">{t('ownStorageCors')}</p>
      <div className="cloud-actions">
        <button type="button" disabled={state.storageBusy} onClick={() => update({ s3Shown: false })}>
          {t('cancel')}
        </button>
        <button type="submit" className="primary" disabled={state.storageBusy}>
          {state.storageBusy ? t('ownStorageChecking') : t('ownStorageVerify')}
        </button>
      </div>
    </form>
  );
}

// Typing in two fields before a render must not lose the first: the form is read from the model's
// latest state, not from the render's copy.
function latestForm(model: CloudPanelModel) {
  return model.latest().s3;
}

export function StorageArea({ model }: { model: CloudPanelModel }) {
  const { t, lang } = useI18n();
  const { state, openS3, connectProvider, disconnect, clearCloud, update } = model;
  const account = state.storage;
  const en = lang === 'en';
  const summary = state.storageBusy
    ? t('ownStorageChecking')
    : account?.kind === 's3'
      ? `${account.bucket ?? ''} — ${account.accessKeyHint ?? ''}`
      : account
        ? `${PROVIDER_NAMES[account.kind] ?? account.kind} — ${account.account ?? ''}`
        : t('ownStorageManaged');
  const hasFiles = state.objectCount > 0;
  return (
    <details className="cloud-storage" open={state.s3Shown || undefined}>
      <summary>
        <span className="cloud-storage-title">{t('ownStorageTitle')}</span>
        <span className="cloud-storage-summary">{summary}</span>
      </summary>
      {state.s3Shown ? (
        <S3FormView model={model} />
      ) : (
        <div className="cloud-storage-body">
          {account ? null : <p>{t('ownStorageIntro')}</p>}
          {hasFiles ? (
            <div className="cloud-count">
              <span>
                {account ? t('ownStorageAudioCount') : t('ownStorageLegacyAudioCount')} {state.objectCount}
              </span>
              <p className="cloud-hint">{account ? t('ownStorageClearHint') : t('ownStorageLegacyClearHint')}</p>
              <button
                type="button"
                className={state.clearArmed ? 'danger' : undefined}
                disabled={state.storageBusy}
                onClick={() => void clearCloud()}
                onMouseLeave={() => update({ clearArmed: false })}
                onBlur={() => update({ clearArmed: false })}
              >
                {state.clearArmed ? t('ownStorageClearConfirm') : t('ownStorageClear')}
              </button>
            </div>
          ) : null}
          <div className="cloud-actions">
            {state.providers
              .filter((p) => p.id !== 's3')
              .map((provider) => {
                const kind = provider.id as StorageKind;
                const other = account !== null && account.kind !== kind;
                const label =
                  state.oauthPending === kind
                    ? t('ownStorageOauthRetry')
                    : account?.kind === kind
                      ? t('ownStorageReconnectProvider')
                      : t('ownStorageConnectProvider');
                return (
                  <button
                    key={provider.id}
                    type="button"
                    disabled={!provider.configured || state.storageBusy}
                    title={
                      !provider.configured
                        ? t('ownStorageProviderUnavailable')
                        : other
                          ? en
                            ? 'The current cloud will be cleared after confirmation'
                            : 'Облако будет очищено после подтверждения'
                          : undefined
                    }
                    onClick={() => void connectProvider(kind)}
                  >
                    {`${label} ${provider.name}`}
                  </button>
                );
              })}
            <button
              type="button"
              disabled={state.storageBusy || (hasFiles && account?.kind !== 's3')}
              title={hasFiles && account?.kind !== 's3' ? t('ownStorageClearBeforeSwitch') : undefined}
              onClick={openS3}
            >
              {account?.kind === 's3' ? t('ownStorageUpdate') : t('ownStorageConfigureS3')}
            </button>
            {account ? (
              <button
                type="button"
                className={state.disconnectArmed ? 'danger' : undefined}
                disabled={state.storageBusy || hasFiles}
                title={hasFiles ? t('ownStorageClearBeforeDisconnect') : undefined}
                onClick={() => void disconnect()}
              >
                {state.disconnectArmed ? t('ownStorageDisconnectConfirm') : t('ownStorageDisconnect')}
              </button>
            ) : null}
          </div>
        </div>
      )}
    </details>
  );
}
