// The interface's logos, served from the bundle: the wordmark with the plane (top bar and
// onboarding card), its light variant (splash) and the round plane (collapsed top bar).
import logoApp from '../assets/brand/logo2026App.svg';
import logoAppClair from '../assets/brand/logo2026AppClair.svg';
import iconeAppPetite from '../assets/brand/icone2026AppPetite.svg';

export const LOGO_APP_URL = logoApp;
export const LOGO_APP_CLAIR_URL = logoAppClair;
export const ICONE_APP_PETITE_URL = iconeAppPetite;
