import { Dialog } from '../../../components/ui/Dialog';
import { useI18n } from '../../../i18n/useI18n';
import { ControllerSetup, controllerTabTitle, type ControllerSetupProps } from './ControllerSetup';

export interface ControllerSettingsProps extends ControllerSetupProps {
  onClose: () => void;
}

/** The settings dialog as far as it is built: the pedals and buttons tab. */
export function ControllerSettingsDialog({ onClose, ...setup }: ControllerSettingsProps) {
  const { t, lang } = useI18n();
  return (
    <Dialog title={t('settings')} onClose={onClose} className="ctl-settings-dialog">
      <div role="tablist" className="ctl-tabs">
        <button type="button" role="tab" aria-selected="true" className="is-active">
          {controllerTabTitle(lang)}
        </button>
      </div>
      <div role="tabpanel" aria-label={controllerTabTitle(lang)}>
        <ControllerSetup {...setup} />
      </div>
    </Dialog>
  );
}
