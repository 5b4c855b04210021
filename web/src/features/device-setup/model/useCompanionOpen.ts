import { useEffect, useState } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import type { AbHostResponse } from '../../../lib/core';
import { errorText, mixloftErrorText, type MixloftHostClient } from '../../companion';

/** Opening the companion from a settings key: its own "opening" flag and the launch error it leaves. */
export function useCompanionOpen(companion: MixloftHostClient, status: AbHostResponse | null) {
  const { t } = useI18n();
  const [opening, setOpening] = useState(false);
  const [launchError, setLaunchError] = useState('');

  // A fresh status supersedes whatever the last open attempt reported.
  useEffect(() => {
    setOpening(false);
    setLaunchError('');
  }, [status]);

  const open = async () => {
    setLaunchError('');
    setOpening(true);
    try {
      await companion.open();
    } catch (error) {
      setLaunchError(mixloftErrorText(errorText(error), t));
    } finally {
      setOpening(false);
    }
  };

  return { opening, setOpening, launchError, setLaunchError, open };
}
