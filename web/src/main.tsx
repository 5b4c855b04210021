import { createRoot } from 'react-dom/client';
import '@fontsource/roboto-condensed/400.css';
import '@fontsource/roboto-condensed/500.css';
import '@fontsource/roboto-condensed/600.css';
import '@fontsource/roboto-condensed/700.css';
import '@fontsource/jetbrains-mono/400.css';
import '@fontsource/jetbrains-mono/500.css';
import '@fontsource-variable/onest';
import './styles/layers.css';
import './styles/reset.css';
import './styles/frame.css';
import './styles/playback.css';
import './styles/typography.css';
import './styles/controls.css';
import { AppRoot } from './app/AppRoot';

createRoot(document.getElementById('root')!).render(<AppRoot />);
