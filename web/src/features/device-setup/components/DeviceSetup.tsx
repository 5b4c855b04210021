import { useRef, useState, type ReactNode } from 'react';
import {
  hasDesktopWindow,
  openFileDialog,
  type AbHostResponse,
  type MidiPortStatus,
  type OpenDialogOptions,
} from '../../../lib/core';
import type { AudioSettings } from '../../../persistence/storage';
import type { PresetDestination } from '../../../project/model';
import { HelpHint } from '../../../components/ui/HelpHint';
import { useI18n } from '../../../i18n/useI18n';
import { mixloftHostClient, type MixloftHostClient } from '../../companion';
import {
  canAddMidiDestination,
  directPresetTransport,
  newMidiDestination,
  savedDestinationName,
  type PresetTransport,
} from '../../presets';
import { testDestination, type TestFeedback } from '../model/destinationTest';
import { rackList, settingsRoute, usableTargets } from '../model/devices';
import { CompanionSection } from './CompanionSection';
import { DestinationCard } from './DestinationCard';
import { TEXT } from './texts';
import '../devices.css';

/** The devices tab of the settings dialog: MIDI destinations, their test, and the companion. */
export interface DeviceSetupProps {
  presetDestinations: readonly PresetDestination[];
  onPresetDestinationsChange: (destinations: PresetDestination[]) => void;
  /** The MIDI output ports the dialog listed. */
  midiOutputPorts: readonly string[];
  /** Lists the output ports again (the dialog keeps the list). */
  relistMidiOutputPorts: () => Promise<void>;
  /** Statuses of the output ports in use, from the frame's last synchronisation. */
  midiStatuses: readonly MidiPortStatus[];
  /** Synchronises the output ports of the enabled MIDI destinations. */
  onSyncMidi: (destinations: readonly PresetDestination[], reopen: boolean) => Promise<MidiPortStatus[]>;
  audio: AudioSettings;
  onAudioChange: (audio: AudioSettings) => void;
  mixloftStatus: AbHostResponse | null;
  mixloftLaunching: boolean;
}

/** What the tab sends through; the tests hand in their own. */
export interface DeviceSetupServices {
  transport: Pick<PresetTransport, 'sendProgram'>;
  companion: MixloftHostClient;
  /** Null where no program can be chosen. */
  chooseFile: ((options: OpenDialogOptions) => Promise<string | string[] | null>) | null;
}

// This build stands in for the desktop program whose companion is started from a chosen
// executable; the choice is offered wherever the shell's file chooser is.
const shellServices: DeviceSetupServices = {
  transport: directPresetTransport,
  companion: mixloftHostClient,
  chooseFile: hasDesktopWindow ? openFileDialog : null,
};

export function DeviceSetup(props: DeviceSetupProps) {
  return <DeviceSetupView {...props} services={shellServices} />;
}

export function DeviceSetupView({
  presetDestinations,
  onPresetDestinationsChange,
  midiOutputPorts,
  relistMidiOutputPorts,
  midiStatuses,
  onSyncMidi,
  audio,
  onAudioChange,
  mixloftStatus,
  mixloftLaunching,
  services,
}: DeviceSetupProps & { services: DeviceSetupServices }) {
  const { t, lang } = useI18n();
  const text = TEXT[lang];
  const [draft, setDraft] = useState<PresetDestination | null>(null);
  const [testingId, setTestingId] = useState<string | null>(null);
  const [feedback, setFeedback] = useState<Record<string, TestFeedback>>({});
  const [testPrograms, setTestPrograms] = useState<Record<string, number>>({});

  const targets = usableTargets(mixloftStatus, audio.mixloftEnabled);
  const racks = rackList(presetDestinations, mixloftStatus, lang, t('mixoUnavailable'));
  const midiDestinations = presetDestinations.filter((d) => d.kind === 'midi');
  const anyMidiRoute = midiDestinations.some((d) => settingsRoute(d, targets)?.kind === 'midi');

  const setFeedbackOf = (id: string, value: TestFeedback | null) =>
    setFeedback((all) => {
      const next = { ...all };
      if (value) next[id] = value;
      else delete next[id];
      return next;
    });

  const edit = (next: PresetDestination) => {
    setFeedbackOf(next.id, null);
    if (draft?.id === next.id) setDraft(next);
    else onPresetDestinationsChange(presetDestinations.map((d) => (d.id === next.id ? next : d)));
  };

  const runTest = async (destination: PresetDestination) => {
    setTestingId(destination.id);
    setFeedbackOf(destination.id, null);
    const result = await testDestination(destination, testPrograms[destination.id] ?? 1, {
      destinations: presetDestinations,
      targets,
      syncMidi: onSyncMidi,
      transport: services.transport,
    });
    setFeedbackOf(destination.id, result);
    setTestingId(null);
  };

  // A listing can take seconds on a busy MIDI system; the ports reopened after it are those of the
  // destinations then, not of the moment of the click, or a device saved meanwhile would be closed.
  const latestDestinations = useRef(presetDestinations);
  latestDestinations.current = presetDestinations;
  const refresh = async () => {
    await relistMidiOutputPorts();
    await onSyncMidi(latestDestinations.current, true);
  };

  const card = (destination: PresetDestination, extra?: ReactNode) => (
    <DestinationCard
      key={destination.id}
      destination={destination}
      onChange={edit}
      ports={midiOutputPorts}
      statuses={midiStatuses}
      mixloftEnabled={audio.mixloftEnabled}
      targets={targets}
      racks={racks}
      testProgram={testPrograms[destination.id] ?? 1}
      onTestProgramChange={(program) => setTestPrograms((all) => ({ ...all, [destination.id]: program }))}
      feedback={feedback[destination.id]}
      onFeedback={(value) => setFeedbackOf(destination.id, value)}
      testing={testingId === destination.id}
      anyTesting={testingId !== null}
      onTest={() => void runTest(destination)}
    >
      {extra}
    </DestinationCard>
  );

  return (
    <section className="dev-setup">
      <header className="dev-head">
        <h3>{text.tab}</h3>
        <HelpHint
          title={text.setupHelp}
          content={
            <>
              <p>{text.setupHelpCable}</p>
              <p>{text.setupHelpVirtual}</p>
            </>
          }
        />
      </header>
      <div className="dev-keys">
        <button type="button" disabled={draft !== null} onClick={() => setDraft(newMidiDestination())}>
          {text.addDevice}
        </button>
        <button type="button" onClick={() => void refresh()}>
          {t('refreshPorts')}
        </button>
      </div>
      {midiOutputPorts.length === 0 ? <p className="dev-note">{text.noOutputs}</p> : null}
      {midiDestinations.map((d) => card(d))}
      {draft
        ? card(
            draft,
            <div className="dev-keys">
              <button
                type="button"
                className="primary"
                disabled={!canAddMidiDestination(draft)}
                onClick={() => {
                  onPresetDestinationsChange([...presetDestinations, { ...draft, name: savedDestinationName(draft) }]);
                  setDraft(null);
                }}
              >
                {text.saveDevice}
              </button>
              <button
                type="button"
                onClick={() => {
                  setFeedbackOf(draft.id, null);
                  setDraft(null);
                }}
              >
                {t('cancel')}
              </button>
            </div>,
          )
        : null}
      {anyMidiRoute ? (
        <div className="dev-silence">
          <HelpHint title={text.silentHelpTitle} content={<p>{text.silentHelp}</p>} />
          <label className="dev-toggle">
            <input
              type="checkbox"
              checked={audio.muteInactivePresetDestinations}
              onChange={(e) => onAudioChange({ ...audio, muteInactivePresetDestinations: e.target.checked })}
            />
            <span>{text.silenceOthers}</span>
          </label>
        </div>
      ) : null}
      <CompanionSection
        audio={audio}
        onAudioChange={onAudioChange}
        status={mixloftStatus}
        launching={mixloftLaunching}
        companion={services.companion}
        chooseFile={services.chooseFile}
      />
    </section>
  );
}
