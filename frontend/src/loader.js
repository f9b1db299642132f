// The page's entry script. It stays tiny and starts the application script, which the page
// already preloads; failing to load that is the one error worth a console line before Vue runs.
import('./main.js').catch((err) => console.error('Could not load the application:', err))
