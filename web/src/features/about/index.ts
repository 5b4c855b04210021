import { lazy } from 'react';

// Fetched the first time it is shown.
export const About = lazy(() => import('./components/About'));
